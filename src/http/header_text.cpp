/*
 * Compares header text byte by byte, folding only A to Z, so the locale has no influence.
 */
#include "http/header_text.hpp"

namespace tessivar::http {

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

bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  // The walk cannot stop early, so found keeps a match while later elements are visited.
  ForEachToken(value, [&](std::string_view t) { found = found || EqualsIgnoreCase(t, token); });
  return found;
}

}  // namespace tessivar::http
