#pragma once

#include <string>
#include <string_view>

#include "http/application.hpp"

namespace tessivar::http {

// Answers the portal's handlers build.

// A bare status with an empty body: how the portal refuses requests.
Response Status(int status);

// A redirect to `location`. For GET and HEAD a short hypertext body names the new address, as
// browsers and command-line clients expect; other methods get an empty body.
Response Redirect(std::string_view method, int status, std::string_view location);

// Escapes text for HTML element content and attribute values.
void AppendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace tessivar::http
