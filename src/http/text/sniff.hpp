#pragma once

#include <cstddef>
#include <string_view>

namespace tessivar::http::text {

// How many leading bytes SniffContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The content type of bytes whose sender named none, from their first kSniffLength bytes, after
// the WHATWG rules reduced to the three answers the portal gives:
// - "text/html; charset=utf-8" when, past leading blanks, they open with one of the HTML
//   signatures ("<!DOCTYPE HTML", "<html", "<div", "<p", "<!--", ...; any case) followed by a blank
//   or '>';
// - "application/octet-stream" when they hold a byte that never occurs in text (a control byte
//   other than tab, LF, FF, CR and ESC);
// - "text/plain; charset=utf-8" otherwise, an empty body included.
std::string_view SniffContentType(std::string_view bytes);

}  // namespace tessivar::http::text
