/*
 * Converts decimal text to a signed 64-bit number, checking each character before the conversion
 * runs.
 */
#include "domain/id.hpp"

#include <charconv>
#include <limits>

namespace tessivar::domain {

bool ParseID(std::string_view text, std::int64_t& value) {
  value = 0;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // from_chars accepts a leading minus but no plus, so "+12" is converted as "12".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  // Without this check "12abc" would leave 12 in `value`, as from_chars stops at the first
  // non-digit.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Parse the sign with the digits so that the most negative value is representable.
  std::string_view signed_text = negative ? text : digits;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `value` unchanged on overflow, so the limit is set here.
    value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return false;
  }
  return ec == std::errc() && end == signed_text.data() + signed_text.size();
}

}  // namespace tessivar::domain
