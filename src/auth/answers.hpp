#pragma once

#include <string>
#include <string_view>

#include "http/application.hpp"

namespace tessivar::auth {

// A bare status with an empty body: how the portal refuses requests.
http::Response Status(int status);

// A redirect to `location`. For GET and HEAD a short hypertext body names the new address, as
// browsers and command-line clients expect; other methods get an empty body.
http::Response Redirect(std::string_view method, int status, std::string_view location);

// The reason phrase of the statuses the portal answers with ("See Other").
std::string_view StatusText(int status);

// Escapes text for HTML element content and attribute values.
void AppendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace tessivar::auth
