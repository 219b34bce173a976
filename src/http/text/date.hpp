#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::http::text {

// The length of an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t kHTTPDateLength = 29;

// `t` as an IMF-fixdate, the form HTTP dates are sent in.
std::string FormatHTTPDate(std::time_t t);

// Any of the three forms HTTP allows a sender: IMF-fixdate, RFC 850 and asctime.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

// The Date header's text for now, formatted at most once a second. One per thread: not locked.
class DateCache {
 public:
  std::string_view Now();

 private:
  std::time_t last_ = -1;
  char text_[kHTTPDateLength + 1] = {};
};

}  // namespace tessivar::http::text
