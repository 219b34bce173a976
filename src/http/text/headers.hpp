#pragma once

#include <string_view>

namespace tessivar::http::text {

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

// The value of the first field in `fields` whose name is `name` (without regard to case), "" if
// none. Works on any range of elements with `name` and `value` members.
template <typename Fields>
std::string_view FindField(const Fields& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

// A token as header names, methods and media types are made of: visible ASCII except separators.
bool IsTokenChar(char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);

}  // namespace tessivar::http::text
