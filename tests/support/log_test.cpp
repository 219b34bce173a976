#include "support/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tessivar::log {
namespace {

TEST(Log, LineHasDateTimeLevelMessageAndPairs) {
  std::string line = Format(Level::Warn, "maximum capacity reached", {{"limit", 5}, {"user", "anonymous"}});
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN maximum capacity reached limit=5 user=anonymous\n)")))
      << line;
}

TEST(Log, QuotesValuesThatNeedIt) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("\x01", 1), R"("\x01")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.shown);
  }
}

TEST(Log, ThresholdDropsLowerLevels) {
  SetThreshold(Level::Info);
  EXPECT_FALSE(Enabled(Level::Debug));
  EXPECT_TRUE(Enabled(Level::Info));
  SetThreshold(Level::Debug);
  EXPECT_TRUE(Enabled(Level::Debug));
  SetThreshold(Level::Info);
}

}  // namespace
}  // namespace tessivar::log
