/*
 * Reads cookies out of Cookie fields and writes the values of Set-Cookie fields. On the reading
 * side NextPart cuts a field at its semicolons and WellFormed accepts or rejects each part;
 * FindCookie, NextCookie and both FirstCookie overloads rest on these two. The views they hand out
 * point into the caller's field, and only FirstCookie returns a copy. Reading and writing share
 * one alphabet, so a value written here can be read back.
 */
#include "auth/cookie.hpp"

#include "http/text/headers.hpp"

namespace tessivar::auth {
namespace {

constexpr std::string_view kAttributes = "; HttpOnly; SameSite=Lax";

// Blank and comma are accepted here although they need quotes when written. On reading, one bad
// byte rejects the whole cookie; on writing, the byte is dropped.
bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsCookieField(std::string_view field_name) {
  return http::text::EqualsIgnoreCase(field_name, "cookie");
}

// The next "name=value" part of a Cookie field, trimmed, not yet checked; `field` is left after it.
std::optional<Cookie> NextPart(std::string_view& field) {
  while (!field.empty()) {
    const std::size_t semi = field.find(';');
    std::string_view part = Trim(field.substr(0, semi));
    field = semi == std::string_view::npos ? std::string_view() : field.substr(semi + 1);
    // Empty parts, as in "a=1;; b=2", are passed over rather than taken as the end of the field.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    // Only the first '=' separates, so "a=b=c" has the value "b=c". A part without '=' becomes a
    // name with an empty value.
    return Cookie{Trim(part.substr(0, eq)), eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)};
  }
  return std::nullopt;
}

// Whether the part is a well-formed cookie; a quoted value loses its quotes.
bool WellFormed(Cookie& cookie) {
  if (cookie.name.empty() || !http::text::IsToken(cookie.name)) return false;
  std::string_view& value = cookie.value;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (unsigned char c : value) {
    if (!IsCookieValueByte(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> FindCookie(std::string_view field, std::string_view name) {
  // The name is compared first, so that only the cookie asked for is checked byte by byte.
  while (auto part = NextPart(field)) {
    if (part->name == name && WellFormed(*part)) return part->value;
  }
  return std::nullopt;
}

std::optional<Cookie> NextCookie(std::string_view& field) {
  while (auto part = NextPart(field)) {
    if (WellFormed(*part)) return part;
  }
  return std::nullopt;
}

std::optional<std::string> FirstCookie(const http::RequestHead& head, std::string_view name) {
  std::optional<std::string> found;
  head.ForEachHeader([&](std::string_view field_name, std::string_view value) {
    // The callback cannot end the walk over the headers, so once a cookie is found the remaining
    // ones are ignored.
    if (found || !IsCookieField(field_name)) return;
    if (auto v = FindCookie(value, name)) found.emplace(*v);
  });
  return found;
}

std::optional<std::string> FirstCookie(const std::vector<http::Field>& headers,
                                       std::string_view name) {
  for (const auto& field : headers) {
    if (!IsCookieField(field.name)) continue;
    if (auto v = FindCookie(field.value, name)) return std::string(*v);
  }
  return std::nullopt;
}

std::string SetCookieValue(std::string_view name, std::string_view value, std::string_view path) {
  std::string clean;
  clean.reserve(value.size());
  bool needs_quotes = false;
  for (unsigned char c : value) {
    if (!IsCookieValueByte(c)) continue;
    // Quotes keep a trailing blank from being trimmed on reading. For example "a b;c" loses its
    // semicolon and is written as "a bc" in quotes. The name and path are not filtered; they must
    // already be fit for the header.
    needs_quotes = needs_quotes || c == ' ' || c == ',';
    clean.push_back(static_cast<char>(c));
  }
  std::string out;
  out.reserve(name.size() + clean.size() + path.size() + 40);
  out.append(name).push_back('=');
  if (needs_quotes) out.push_back('"');
  out.append(clean);
  if (needs_quotes) out.push_back('"');
  if (!path.empty()) out.append("; Path=").append(path);
  out.append(kAttributes);
  return out;
}

// Browsers identify a cookie by its path as well as its name, so `path` must equal the one given
// to SetCookieValue or the old cookie stays.
std::string ClearCookieValue(std::string_view name, std::string_view path) {
  std::string out(name);
  out.push_back('=');
  if (!path.empty()) out.append("; Path=").append(path);
  out.append("; Max-Age=0").append(kAttributes);
  return out;
}

}  // namespace tessivar::auth
