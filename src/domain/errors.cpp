/*
 * Each function hands out one Error, built on its first call and shared by all callers.
 */
#include "domain/environment.hpp"

namespace tessivar::domain {

const Error& MaxCapacityReached() {
  static const Error e("maximum capacity reached");
  return e;
}

const Error& MaxPerUserLimitReached() {
  static const Error e("maximum limit for user reached");
  return e;
}

}  // namespace tessivar::domain
