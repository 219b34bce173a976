#include "service/errors.hpp"

namespace tessivar::service {

const Error& EnvironmentNotFound() {
  static const Error e("could not find environment");
  return e;
}

const Error& EnvironmentExpunged() {
  static const Error e("environment is expunged");
  return e;
}

}  // namespace tessivar::service
