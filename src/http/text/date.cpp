#include "http/text/date.hpp"

#include <cstdio>
#include <cstring>
#include <time.h>

namespace tessivar::http::text {

namespace {

void Format(std::time_t t, char (&out)[kHTTPDateLength + 1]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Years past 9999 do not fit the fixed form; HTTP has no use for them.
  const int year = tm.tm_year + 1900 > 9999 ? 9999 : tm.tm_year + 1900;
  char text[48];  // room for any int the compiler may assume, though the form is always 29 bytes
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::memcpy(out, text, kHTTPDateLength);
  out[kHTTPDateLength] = '\0';
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  char text[kHTTPDateLength + 1];
  Format(t, text);
  return text;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

std::string_view DateCache::Now() {
  const std::time_t now = std::time(nullptr);
  if (now != last_) {
    last_ = now;
    Format(now, text_);
  }
  return {text_, kHTTPDateLength};
}

}  // namespace tessivar::http::text
