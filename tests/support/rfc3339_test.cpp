/*
 * Checks parsing and formatting of RFC 3339 times as a pair, then comparison and arithmetic on the
 * parsed values. Accepted texts go through ParseRFC3339 into a Timestamp and back out of
 * FormatRFC3339, so each case also fixes the normal form.
 */
#include "support/rfc3339.hpp"

#include <gtest/gtest.h>

namespace tessivar {
namespace {

TEST(RFC3339, FormatsWithFractionOnlyWhenNeeded) {
  struct Case {
    std::string_view in, out;
  };
  // Trailing zeros of the fraction go, so .120000000 becomes .12 and .000 vanishes with its point;
  // a zero offset is written as Z, other offsets are kept.
  const Case cases[] = {
      {"2024-03-05T06:22:26Z", "2024-03-05T06:22:26Z"},
      {"2024-03-05T06:22:26.000Z", "2024-03-05T06:22:26Z"},
      {"2024-03-05T06:22:26.120000000Z", "2024-03-05T06:22:26.12Z"},
      {"2024-03-05T06:22:26.123456789-03:30", "2024-03-05T06:22:26.123456789-03:30"},
      {"2024-03-05T06:22:26+00:00", "2024-03-05T06:22:26Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2400-02-29T23:59:59Z", "2400-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) {
    Timestamp t;
    ASSERT_TRUE(ParseRFC3339(c.in, t)) << c.in;
    EXPECT_EQ(FormatRFC3339(t), c.out);
  }
  EXPECT_EQ(FormatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, RejectsMalformedTimes) {
  for (std::string_view bad : {"", "2024-03-05", "2024-03-05T06:22:26", "2024-13-01T00:00:00Z",
                               "2023-02-29T00:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T06:22:26.Z",
                               "2024-03-05T06:22:26+0100", "2024-03-05 06:22:26Z", "2024-03-05T06:22:26Zjunk"}) {
    Timestamp t;
    EXPECT_FALSE(ParseRFC3339(bad, t)) << bad;
  }
}

TEST(RFC3339, ComparesInstantsAcrossZones) {
  Timestamp a, b;
  ASSERT_TRUE(ParseRFC3339("2024-03-05T06:00:00Z", a));
  // 07:00:00.5 at +01:00 is 06:00:00.5 in UTC, half a second after a, although its clock reads an
  // hour later.
  ASSERT_TRUE(ParseRFC3339("2024-03-05T07:00:00.5+01:00", b));
  EXPECT_TRUE(Before(a, b));
  EXPECT_FALSE(Before(b, a));
  Timestamp c = a.Add(std::chrono::milliseconds(500));
  EXPECT_TRUE(SameInstant(c, b));
  EXPECT_TRUE(SameInstant(b.Add(std::chrono::milliseconds(-500)), a));
}

}  // namespace
}  // namespace tessivar
