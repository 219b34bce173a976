#pragma once

#include <concepts>
#include <sstream>
#include <string>
#include <type_traits>

namespace tessivar::queue::detail {

// The text a debug line shows for a queued element: the type's own ToText (found by
// argument-dependent lookup, as for domain::Environment), else std::to_string, else operator<<.
template <typename T>
std::string ElementText(const T& element) {
  if constexpr (requires { { ToText(element) } -> std::convertible_to<std::string>; }) {
    return ToText(element);
  } else if constexpr (std::is_convertible_v<const T&, std::string>) {
    return std::string(element);
  } else if constexpr (requires { std::to_string(element); }) {
    return std::to_string(element);
  } else if constexpr (requires(std::ostream& os) { os << element; }) {
    std::ostringstream out;
    out << element;
    return out.str();
  } else {
    return "?";
  }
}

}  // namespace tessivar::queue::detail
