/*
 * Checks the text of a log line, the quoting of single values and the threshold that drops levels.
 * Format and AppendValue are called directly on strings, while the lazy debug fields are checked
 * through LogCapture, which reads back what was really written. The threshold is shared by the
 * whole process, so each test that moves it leaves it at Info.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "testing/log_capture.hpp"

namespace tessivar::log {
namespace {

TEST(Log, LineHasDateTimeLevelMessageAndPairs) {
  std::string line = Format(Level::Warn, "maximum capacity reached", {{"limit", 5}, {"user", "anonymous"}});
  // "YYYY/MM/DD HH:MM:SS " then the level, the message and the pairs.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // Stops the test here if the line is too short, because the loop indexes line up to the length
  // of shape.
  ASSERT_GT(line.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  EXPECT_EQ(line.substr(shape.size()), "WARN maximum capacity reached limit=5 user=anonymous\n");
}

TEST(Log, QuotesValuesThatNeedIt) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // The expected texts are raw strings: \n there is a backslash and an n, so a line break inside a
  // value must not split the record.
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

TEST(Log, LazyDebugFieldsAreBuiltOnlyWhenDebugIsOn) {
  int built = 0;
  auto fields = [&] {
    ++built;
    return FieldList{{"err", std::string("connection reset")}, {"id", 7}};
  };
  {
    // The inner block ends this capture before the next begins, since two must not overlap.
    testing::LogCapture off(Level::Info);
    Debug("bad request head", fields);
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(off.Empty());
  }
  testing::LogCapture on(Level::Debug);
  Debug("bad request head", fields);
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(on.Has("DEBUG", "bad request head", "err=\"connection reset\""));
  EXPECT_TRUE(on.Has("DEBUG", "bad request head", "id=7"));
}

}  // namespace
}  // namespace tessivar::log
