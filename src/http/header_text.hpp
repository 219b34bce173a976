#pragma once

#include <string_view>

namespace tessivar::http {

// Header names and list values are compared without regard to ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Calls `visit` for every non-empty, blank-trimmed element of a comma-separated header value
// ("keep-alive, Upgrade" gives "keep-alive" and "Upgrade").
template <typename Visit>
void ForEachToken(std::string_view value, Visit&& visit) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty()) visit(token);
  }
}

// True when the comma-separated `value` holds `token` (without regard to case).
bool HasToken(std::string_view value, std::string_view token);

}  // namespace tessivar::http
