/*
 * Pins how environment records are written as JSON, read back and printed, and how the limit
 * errors compare. ToJSON and NewEnvironments are two halves of one format: what the first writes,
 * the second must read without loss, including the fraction and offset of a timestamp. Expected
 * output is given as exact text, so a change in member order or escaping shows up here. One test
 * sets the time zone of the whole process and clears it again at its end.
 */
#include "domain/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessivar::domain {
namespace {

// A literal that does not parse fails the test here, with its text, and not in some later
// comparison.
Timestamp At(std::string_view rfc3339) {
  Timestamp t;
  EXPECT_TRUE(ParseRFC3339(rfc3339, t)) << rfc3339;
  return t;
}

// Reason and OriginalExpiry stay unset, so records made from this one are written without those
// members.
Environment Sample() {
  return {3, "anonymous", "jupyter/scipy", "running", At("2024-03-05T06:22:26.5Z"), "small"};
}

TEST(EnvironmentJSON, WritesTheFixedFormByteForByte) {
  Environments envs{Sample(), {5, "a<b>&c", "jupyter/r", "enqueued", At("2024-03-05T07:01:02+01:30"), "tiny"}};
  EXPECT_EQ(ToJSON(envs),
            R"([{"ID":3,"User":"anonymous","Flavor":"jupyter/scipy","Status":"running","Expiry":"2024-03-05T06:22:26.5Z","Allocation":"small"},)"
            R"({"ID":5,"User":"a\u003cb\u003e\u0026c","Flavor":"jupyter/r","Status":"enqueued","Expiry":"2024-03-05T07:01:02+01:30","Allocation":"tiny"}])");
  EXPECT_EQ(ToJSON({}), "[]");
}

TEST(EnvironmentJSON, LaterMembersAreWrittenOnlyOnceSetAndReadBack) {
  Environment removed = Sample();
  removed.Status = "killed";
  removed.Reason = "idle";
  removed.OriginalExpiry = At("2024-03-05T05:00:00Z");
  const std::string json = ToJSON({removed});
  EXPECT_EQ(json,
            R"([{"ID":3,"User":"anonymous","Flavor":"jupyter/scipy","Status":"killed","Expiry":"2024-03-05T06:22:26.5Z","Allocation":"small",)"
            R"("Reason":"idle","OriginalExpiry":"2024-03-05T05:00:00Z"}])");
  auto back = NewEnvironments(json);
  ASSERT_FALSE(back.err) << back.err.text();
  ASSERT_EQ(back.value.size(), 1u);
  EXPECT_EQ(back.value[0], removed);
  // FirstExpiry gives OriginalExpiry when it is set and falls back to Expiry when it is not.
  EXPECT_EQ(back.value[0].FirstExpiry(), removed.OriginalExpiry);
  // A record of an older state file has neither: the first expiry is its expiry.
  auto old = NewEnvironments(ToJSON({Sample()}));
  ASSERT_FALSE(old.err);
  EXPECT_EQ(old.value[0].Reason, "");
  EXPECT_EQ(old.value[0].FirstExpiry(), Sample().Expiry);
  EXPECT_TRUE(NewEnvironments(R"([{"ID":1,"OriginalExpiry":"yesterday"}])").err);
}

TEST(EnvironmentJSON, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 as it is
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},   // invalid bytes, one replacement each
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    Environment env;
    env.User = c.in;
    std::string json = ToJSON({env});
    // The member's name in front and the comma behind tie the search to the whole value, so extra
    // output would not match.
    std::string member = "\"User\":" + c.out + ",";
    EXPECT_NE(json.find(member), std::string::npos) << json;
  }
}

TEST(EnvironmentJSON, RoundTripsThroughTheReader) {
  Environments envs{Sample(), {9, "<x>&\"y\"\n\xe2\x80\xa8", "nvidia/pytorch", "killed",
                               At("2030-01-02T03:04:05.000000001-07:00"), "tiny"}};
  auto read = NewEnvironments(ToJSON(envs));
  ASSERT_FALSE(read.err) << read.err.text();
  ASSERT_EQ(read.value.size(), 2u);
  EXPECT_EQ(read.value[1].User, envs[1].User);
  // This compares the moment only. Writing the records again, below, also shows that the offset
  // -07:00 and the single nanosecond survived.
  EXPECT_TRUE(SameInstant(read.value[1].Expiry, envs[1].Expiry));
  EXPECT_EQ(ToJSON(read.value), ToJSON(envs));
}

// The reader is lenient in set ways: null stands for an empty list or an unset member, text after
// the closing bracket is ignored, member names match in any case, and unknown members are passed
// over.
TEST(NewEnvironments, ReadsWhatTheFormAllows) {
  struct Case {
    std::string input;
    std::size_t count;
  };
  const Case cases[] = {
      {"[]", 0},
      {"null", 0},
      {"  [] trailing text that is never looked at", 0},
      {R"([{"id":7,"user":"u","FLAVOR":"f","status":"odd","expiry":"2024-01-01T00:00:00Z","allocation":"tiny","extra":1}])", 1},
      {R"([{"ID":7,"User":null}])", 1},
  };
  for (const Case& c : cases) {
    auto read = NewEnvironments(c.input);
    EXPECT_FALSE(read.err) << c.input << ": " << read.err.text();
    EXPECT_EQ(read.value.size(), c.count) << c.input;
  }
  // Index 3 is the record with oddly cased names; moving the entries of the table breaks this.
  auto read = NewEnvironments(cases[3].input);
  ASSERT_EQ(read.value.size(), 1u);
  EXPECT_EQ(read.value[0], (Environment{7, "u", "f", Status::FromText("odd"), At("2024-01-01T00:00:00Z"), "tiny"}));
}

// One bad member rejects the whole list, and no partial result is returned. 9223372036854775808 is
// one more than a signed 64-bit ID can hold, and February 30 does not exist even in a leap year.
TEST(NewEnvironments, RejectsMalformedInputWithTheNestedText) {
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      "[{\"ID\":1}",
      R"({"ID":1})",
      R"([{"ID":"1"}])",
      R"([{"ID":1.5}])",
      R"([{"ID":9223372036854775808}])",
      R"([{"User":5}])",
      R"([{"Expiry":"yesterday"}])",
      R"([{"Expiry":"2024-02-30T00:00:00Z"}])",
      R"([{"Expiry":17}])",
      R"([42])",
  };
  for (const std::string& input : cases) {
    auto read = NewEnvironments(input);
    ASSERT_TRUE(read.err) << input;
    // Only the prefix is common to all cases; what follows it depends on the cause.
    EXPECT_EQ(read.err.text().rfind("problem parsing environments, ", 0), 0u) << read.err.text();
    EXPECT_TRUE(read.value.empty());
  }
  EXPECT_EQ(NewEnvironments("").err.text(), "problem parsing environments, EOF");
}

TEST(EnvironmentText, PrintsTheRecordAndLists) {
  EXPECT_EQ(ToText(Sample()), "{3 anonymous jupyter/scipy running 2024-03-05 06:22:26.5 +0000 UTC small}");
  Environment other{5, "anonymous", "jupyter/r", "enqueued", At("2024-03-05T07:01:02+05:45"), "tiny"};
  // A zone without an abbreviation prints its offset a second time in place of the name.
  EXPECT_EQ(ToText(Environments{Sample(), other}),
            "[{3 anonymous jupyter/scipy running 2024-03-05 06:22:26.5 +0000 UTC small} "
            "{5 anonymous jupyter/r enqueued 2024-03-05 07:01:02 +0545 +0545 tiny}]");
  EXPECT_EQ(ToText(Environments{}), "[]");
}

// The offset is compared with the local one on that date: +01:00 is local in January and +02:00 in
// July, which gives CET and CEST. tzset makes the C library take up the changed TZ, and both are
// undone at the end because the setting holds for the whole process.
TEST(EnvironmentText, LocalTimesCarryTheZoneAbbreviation) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  Timestamp winter = At("2024-01-15T12:00:00+01:00");  // the local offset: read as local time
  Timestamp summer = At("2024-07-15T12:00:00+02:00");
  EXPECT_EQ(winter.zone, Timestamp::Zone::Local);
  std::string text;
  AppendText(text, winter);
  EXPECT_EQ(text, "2024-01-15 12:00:00 +0100 CET");
  text.clear();
  AppendText(text, summer);
  EXPECT_EQ(text, "2024-07-15 12:00:00 +0200 CEST");
  EXPECT_EQ(FormatRFC3339(summer), "2024-07-15T12:00:00+02:00");
  ::unsetenv("TZ");
  ::tzset();
}

// An error with the same text is still a different error, so callers must compare with what
// MaxCapacityReached returns. Once wrapped, it is found through Is.
TEST(Limits, ErrorsAreComparedByIdentity) {
  EXPECT_EQ(MaxCapacityReached().text(), "maximum capacity reached");
  EXPECT_EQ(MaxPerUserLimitReached().text(), "maximum limit for user reached");
  EXPECT_TRUE(MaxCapacityReached() == MaxCapacityReached());
  EXPECT_FALSE(Error("maximum capacity reached") == MaxCapacityReached());
  EXPECT_TRUE(Error::Wrap("outer: maximum capacity reached", MaxCapacityReached()).Is(MaxCapacityReached()));
}

}  // namespace
}  // namespace tessivar::domain
