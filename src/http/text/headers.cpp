/*
 * Compares and checks header text byte by byte with plain ASCII ranges, so no locale matters and
 * bytes from 0x80 up match only themselves.
 */
#include "http/text/headers.hpp"

namespace tessivar::http::text {

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// An empty `token` is never found, since ForEachToken passes on no empty element.
bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  // The walk cannot be stopped early; after a match `found ||` just skips the remaining
  // comparisons.
  ForEachToken(value, [&](std::string_view t) { found = found || EqualsIgnoreCase(t, token); });
  return found;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace tessivar::http::text
