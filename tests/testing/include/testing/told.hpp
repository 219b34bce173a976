#pragma once

#include <optional>
#include <string>

#include "domain/status.hpp"

namespace tessivar::fakes {

// A back end's answer about a status as text: the status's own text, "" when it could not tell.
inline std::string Told(const std::optional<domain::Status>& answer) {
  return answer ? std::string(answer->Text()) : std::string();
}

}  // namespace tessivar::fakes
