/*
 * Tries the HTML openings first, past leading blanks, and scans for binary bytes only then, so a
 * control byte after an HTML opening does not change the answer.
 */
#include "http/text/sniff.hpp"

#include <array>

namespace tessivar::http::text {

namespace {

// Openings that mark an HTML document, each followed by a blank or '>'.
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Only `data` is folded, so `opening` must be upper case.
bool OpensWith(std::string_view data, std::string_view opening) {
  // `<=` because the byte after the opening is read below: "<P" alone has 2 bytes against 2 and
  // fails.
  if (data.size() <= opening.size()) return false;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    if (Upper(data[i]) != opening[i]) return false;
  }
  const char next = data[opening.size()];
  return next == ' ' || next == '>';
}

bool IsWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Unsigned, because as a negative char a byte from 0x80 up would pass `c <= 0x08` and make UTF-8
// text binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view SniffContentType(std::string_view bytes) {
  bytes = bytes.substr(0, kSniffLength);
  std::string_view rest = bytes;
  while (!rest.empty() && IsWhitespace(rest.front())) rest.remove_prefix(1);
  for (const std::string_view opening : kHtmlOpenings) {
    if (OpensWith(rest, opening)) return "text/html; charset=utf-8";
  }
  for (const char c : bytes) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tessivar::http::text
