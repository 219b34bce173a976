#pragma once

#include <string>
#include <string_view>

namespace tessivar::http::text {

// The registered reason phrase of a status ("See Other" for 303); "" for a status without one.
std::string_view ReasonPhrase(int status);

// "HTTP/1.1 303 See Other\r\n" appended to `out`. An empty `reason` takes the registered phrase.
void AppendStatusLine(std::string& out, int status, std::string_view reason = {});

}  // namespace tessivar::http::text
