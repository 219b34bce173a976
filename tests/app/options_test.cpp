/*
 * Pins down how command-line arguments turn into options: the defaults, the accepted spellings,
 * the ranges, where parsing stops, and the help text. The parsing cases pass a list of arguments
 * through one helper and look at the outcome, the options or the error text that comes back. The
 * last test works on durations alone, the notation the time options share, reading text into
 * nanoseconds and writing it back in a normal form.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace tessivar::app {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Takes the vector by value so that a braced list can be passed directly. The views refer to
// string literals, so they stay valid after the vector is gone.
ParsedCommandLine Parse(std::vector<std::string_view> args) { return ParseCommandLine(args); }

TEST(CommandLine, DefaultsWithoutArguments) {
  auto p = Parse({});
  ASSERT_EQ(p.outcome, Outcome::Run);
  EXPECT_EQ(p.options.address, "127.0.0.1:8000");
  EXPECT_EQ(p.options.capacity, 5);
  EXPECT_EQ(p.options.limit, 3);
  EXPECT_EQ(p.options.expiry, std::chrono::hours(1));
  EXPECT_FALSE(p.options.saml);
  EXPECT_EQ(p.options.head_timeout, std::chrono::seconds(20));
  EXPECT_EQ(p.options.idle_timeout, std::chrono::seconds(75));
  EXPECT_EQ(p.options.body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(p.options.max_connections_per_address, 512);
  // Lifetimes stay fixed: no idle stop, no extension; the warning comes 10 minutes ahead.
  EXPECT_EQ(p.options.idle_stop, std::chrono::seconds(0));
  EXPECT_EQ(p.options.max_lifetime, std::chrono::seconds(0));
  EXPECT_EQ(p.options.warn_before, std::chrono::minutes(10));
}

TEST(CommandLine, LifetimeOptionsTakeDurationsButNothingNegative) {
  // A value may follow an equals sign or stand as the next argument, and a bare 0 needs no unit.
  auto p = Parse({"-idle-stop=30m", "-max-lifetime", "8h", "-warn-before=0"});
  ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
  EXPECT_EQ(p.options.idle_stop, std::chrono::minutes(30));
  EXPECT_EQ(p.options.max_lifetime, std::chrono::hours(8));
  EXPECT_EQ(p.options.warn_before, std::chrono::seconds(0));
  // The first two are well-formed durations refused for their sign; the last is no duration at
  // all.
  for (std::string_view bad : {"-idle-stop=-1s", "-max-lifetime=-1h", "-warn-before=soon"}) {
    EXPECT_EQ(Parse({bad}).outcome, Outcome::Invalid) << bad;
  }
}

TEST(CommandLine, ConnectionLimitsTakeZeroButNothingNegative) {
  // Zero is accepted for a duration and for the count alike, so the lower bound is inclusive.
  auto p = Parse({"-head-timeout=250ms", "-idle-timeout", "0", "-body-timeout=2s", "-max-connections-per-address=0"});
  ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
  EXPECT_EQ(p.options.head_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(p.options.idle_timeout, std::chrono::seconds(0));
  EXPECT_EQ(p.options.body_timeout, std::chrono::seconds(2));
  EXPECT_EQ(p.options.max_connections_per_address, 0);
  for (std::string_view bad : {"-head-timeout=-1s", "-body-timeout=-5ms", "-max-connections-per-address=-1"}) {
    EXPECT_EQ(Parse({bad}).outcome, Outcome::Invalid) << bad;
  }
}

TEST(CommandLine, SignInDelayIsADurationUpToAMinute) {
  EXPECT_EQ(Parse({}).options.signin_delay, std::chrono::seconds(1));
  auto p = Parse({"-signin-delay=250ms"});
  ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
  EXPECT_EQ(p.options.signin_delay, std::chrono::milliseconds(250));
  EXPECT_EQ(Parse({"-signin-delay=0"}).options.signin_delay, std::chrono::seconds(0));
  EXPECT_EQ(Parse({"-signin-delay=1m"}).outcome, Outcome::Run);
  // The upper bound is inclusive: 1m passes above and 61s fails here. The bare 5 fails for another
  // reason, a number other than zero without a unit.
  for (std::string_view bad : {"-signin-delay=-1s", "-signin-delay=61s", "-signin-delay=5"}) {
    EXPECT_EQ(Parse({bad}).outcome, Outcome::Invalid) << bad;
  }
}

TEST(CommandLine, SlurmJobsRunUnderThePortalsAccountUnlessAskedOtherwise) {
  EXPECT_EQ(Parse({}).options.slurm_submit_as, "portal");
  auto p = Parse({"-slurm-submit-as", "user", "-slurm-user-map=/etc/tessivar/users"});
  ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
  EXPECT_EQ(p.options.slurm_submit_as, "user");
  EXPECT_EQ(p.options.slurm_user_map, "/etc/tessivar/users");
  // The word is matched exactly: an unknown account, an empty value and a capitalised spelling are
  // each refused.
  for (std::string_view bad : {"-slurm-submit-as=root", "-slurm-submit-as=", "-slurm-submit-as=User"}) {
    EXPECT_EQ(Parse({bad}).outcome, Outcome::Invalid) << bad;
  }
}

TEST(CommandLine, AcceptsTheUsualForms) {
  // One dash and two mean the same. The -2 after -limit shows that the argument following an
  // option that needs a value is taken as that value, even when it begins with a dash.
  auto p = Parse({"-address", "0.0.0.0:8080", "--capacity=7", "-limit", "-2", "-expiry=1h30m",
                  "--saml", "-slurm=false", "-app-state", "/tmp/x", "-verbose=t"});
  ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
  EXPECT_EQ(p.options.address, "0.0.0.0:8080");
  EXPECT_EQ(p.options.capacity, 7);
  EXPECT_EQ(p.options.limit, -2);
  EXPECT_EQ(p.options.expiry, std::chrono::minutes(90));
  EXPECT_TRUE(p.options.saml);
  EXPECT_FALSE(p.options.slurm);
  EXPECT_EQ(p.options.app_state, "/tmp/x");
  EXPECT_TRUE(p.options.verbose);
}

TEST(CommandLine, StopsAtTheFirstNonOptionOrDoubleDash) {
  auto p = Parse({"-capacity", "2", "serve", "-capacity", "9"});
  // The word serve ends the options, so the later -capacity 9 is left unread and 2 stays.
  EXPECT_EQ(p.options.capacity, 2);
  p = Parse({"--", "-capacity", "9"});
  EXPECT_EQ(p.options.capacity, 5);
  // A boolean takes no separate value: "false" is the first non-option.
  p = Parse({"-saml", "false", "-capacity", "9"});
  EXPECT_TRUE(p.options.saml);
  EXPECT_EQ(p.options.capacity, 5);
}

TEST(CommandLine, ReportsHelpAndErrors) {
  EXPECT_EQ(Parse({"-h"}).outcome, Outcome::Help);
  EXPECT_EQ(Parse({"--help"}).outcome, Outcome::Help);
  // In order: an unknown name, a word for a number, a missing value, a duration without a unit, an
  // unknown unit, a word that is no boolean, three dashes, an empty name, and a number too large
  // for the integer.
  const std::vector<std::vector<std::string_view>> bad = {
      {"-nope"}, {"-capacity", "five"}, {"-capacity"}, {"-expiry", "90"}, {"-expiry=1x"},
      {"-saml=maybe"}, {"---address", "x"}, {"-=x"}, {"-capacity", "99999999999999999999"},
  };
  for (const auto& args : bad) {
    auto p = Parse(args);
    EXPECT_EQ(p.outcome, Outcome::Invalid) << args[0];
    EXPECT_FALSE(p.error.empty());
  }
}

TEST(CommandLine, UsageListsEveryOptionAlphabeticallyWithDefaults) {
  std::string usage = Usage("tessivar");
  // Gives the offset of the first occurrence, so a smaller result means listed earlier.
  auto at = [&](std::string_view s) { return usage.find(s); };
  EXPECT_LT(at("-address"), at("-app-config"));
  EXPECT_LT(at("-app-state"), at("-capacity"));
  EXPECT_LT(at("-swarm-key"), at("-verbose"));
  EXPECT_LT(at("-verbose"), at("-version"));
  std::vector<std::string> names;  // every "  -name ..." line, in the order listed
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    // Column 3 is just past the two spaces and the dash, and the name runs up to the next space.
    // For "  -limit n" the space is found at 8, so 8 - 3 = 5 characters are taken.
    if (line.starts_with("  -")) names.push_back(line.substr(3, line.find(' ', 3) - 3));
  }
  // An empty list also counts as sorted, so the number of names is checked before their order.
  EXPECT_GT(names.size(), 30u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << usage;
  EXPECT_NE(at("(default \"127.0.0.1:8000\")"), std::string::npos);
  EXPECT_NE(at("(default 5)"), std::string::npos);
  EXPECT_NE(at("(default 1h0m0s)"), std::string::npos);
  // A boolean that is off by default is listed without a default.
  EXPECT_EQ(at("(default false)"), std::string::npos);
}

TEST(Durations, ParseAndFormat) {
  // The shown text is a normal form and need not match what was read: 90m, 1h30m and 1.5h all give
  // 5400 seconds and come back as 1h30m0s.
  struct Case {
    std::string_view text;
    std::int64_t ns;
    std::string_view shown;
  };
  const Case cases[] = {
      {"90m", 5400'000'000'000, "1h30m0s"}, {"1h30m", 5400'000'000'000, "1h30m0s"},
      {"1.5h", 5400'000'000'000, "1h30m0s"}, {"250ms", 250'000'000, "250ms"},
      {"0", 0, "0s"},  {"2s500ms", 2500'000'000, "2.5s"}, {"-3s", -3'000'000'000, "-3s"},
      {"10us", 10'000, "10us"}, {"7ns", 7, "7ns"},
  };
  for (const Case& c : cases) {
    std::chrono::nanoseconds d;
    ASSERT_TRUE(ParseDuration(c.text, d)) << c.text;
    EXPECT_EQ(d.count(), c.ns) << c.text;
    EXPECT_EQ(FormatDuration(d), c.shown);
  }
  // Refused in turn: nothing, a unit without a number, a number without a unit, a doubled unit, a
  // point without digits, a lone sign, and a sign after the first part.
  for (std::string_view bad : {"", "h", "1", "1hh", ".h", "-", "1h-"}) {
    std::chrono::nanoseconds d;
    EXPECT_FALSE(ParseDuration(bad, d)) << bad;
  }
}

}  // namespace
}  // namespace tessivar::app
