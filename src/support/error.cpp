/*
 * Turns an errno value into an error whose text starts with the caller's label.
 */
#include "support/error.hpp"

#include <cstring>

namespace tessivar {

Error SystemError(std::string_view what, int err) {
  std::string text(what);
  text.append(": ").append(std::strerror(err));
  return Error(std::move(text));
}

}  // namespace tessivar
