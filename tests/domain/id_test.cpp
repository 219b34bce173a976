/*
 * Runs ParseID over a table of texts and checks both its return value and the number it leaves in
 * the output argument, for refused texts as well as accepted ones.
 */
#include "domain/id.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessivar::domain {
namespace {

TEST(ParseID, ReadsASignedDecimalAndNothingElse) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // A number out of range is refused but leaves the nearest limit: 9223372036854775808, one above
  // kMax, gives kMax. Malformed text leaves 0, even "12abc", which starts with digits.
  const struct {
    std::string_view text;
    bool ok;
    std::int64_t value;  // what the log line that refuses it shows
  } cases[] = {
      {"12", true, 12},
      {"+7", true, 7},
      {"-3", true, -3},
      {"007", true, 7},
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"9223372036854775808", false, kMax},
      {"-9223372036854775809", false, kMin},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"12abc", false, 0},
      {" 12", false, 0},
      {"7.0", false, 0},
      {"0x1f", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -99, so a ParseID that returned without writing the value would fail here.
    std::int64_t value = -99;
    EXPECT_EQ(ParseID(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

}  // namespace
}  // namespace tessivar::domain
