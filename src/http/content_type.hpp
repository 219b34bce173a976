#pragma once

#include <string_view>

namespace tessivar::http {

// The Content-Type the server gives a response whose handler set none, from its first bytes:
// "text/html; charset=utf-8" when they open like an HTML document, "application/octet-stream" when
// they hold bytes that never occur in text, else "text/plain; charset=utf-8"; empty for an empty
// body. Only the first 512 bytes are looked at.
std::string_view SniffContentType(std::string_view body);

}  // namespace tessivar::http
