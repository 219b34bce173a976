/*
 * Each accessor returns its own function-local static, built once on the first call, so its
 * address stays the same and can serve as identity.
 */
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

const Error& StateUnwritable() {
  static const Error e("the state file cannot be written");
  return e;
}

const Error& ChangeNotSaved() {
  static const Error e("the change could not be saved");
  return e;
}

}  // namespace tessivar::service
