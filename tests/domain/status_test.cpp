/*
 * Checks how Status maps to and from text, first for the six named statuses and then for text
 * outside them. The last test takes such a text through NewEnvironments, ToJSON and ToText, to
 * show that reading and writing a list does not alter it.
 */
#include "domain/status.hpp"

#include <gtest/gtest.h>

#include "domain/environment.hpp"

namespace tessivar::domain {
namespace {

TEST(Status, TheSixTextsAndTheirKinds) {
  struct Case {
    Status status;
    std::string_view text;
    // In these rows live and leaving are opposites, while active is false for killed alone: an
    // expunged or deleting environment is leaving yet still active.
    bool active, live, leaving;
  } cases[] = {
      {Status::Enqueued, "enqueued", true, true, false},  {Status::Creating, "creating", true, true, false},
      {Status::Running, "running", true, true, false},    {Status::Expunged, "expunged", true, false, true},
      {Status::Deleting, "deleting", true, false, true},  {Status::Killed, "killed", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status.Text(), c.text);
    EXPECT_EQ(Status::FromText(c.text), c.status);
    EXPECT_EQ(c.status.Active(), c.active);
    EXPECT_EQ(c.status.Live(), c.live);
    EXPECT_EQ(c.status.Leaving(), c.leaving);
  }
  // A literal is the status it names.
  EXPECT_EQ(Status("running"), Status::Running);
}

// Texts an older or newer program may have written: kept byte for byte, active, never equal to a
// status whose name differs only in case or spacing.
TEST(Status, AnyOtherTextIsKeptAndCountsAsActive) {
  for (std::string_view text : {"paused", "Running", "running ", "", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    const Status other = Status::FromText(text);
    EXPECT_EQ(other.value(), Status::Other);
    EXPECT_EQ(other.Text(), text);
    EXPECT_TRUE(other.Active());
    EXPECT_FALSE(other.Live());
    EXPECT_FALSE(other.Leaving());
    EXPECT_NE(other, Status::Running);
    // The right side is built from a separate copy of the characters, so equality has to rest on
    // content, not on where the text is stored.
    EXPECT_EQ(other, Status::FromText(std::string(text)));
  }
  // Both have the value Status::Other, so comparing value() alone would wrongly make them equal.
  EXPECT_NE(Status::FromText("paused"), Status::FromText("halted"));
  EXPECT_EQ(Status(), Status::FromText(""));
}

TEST(Status, AnUnknownStatusReadsAndWritesBackUnchanged) {
  // Key order and the lack of blanks matter, since the output is compared with this string byte
  // for byte.
  const std::string json =
      R"([{"ID":4,"User":"alice","Flavor":"jupyter/r","Status":"paused","Expiry":"2024-03-05T06:22:26Z","Allocation":"tiny"},)"
      R"({"ID":5,"User":"bob","Flavor":"jupyter/r","Status":"killed","Expiry":"2024-03-05T06:22:26Z","Allocation":"tiny"}])";
  auto envs = NewEnvironments(json);
  ASSERT_FALSE(envs.err) << envs.err.text();
  ASSERT_EQ(envs.value.size(), 2u);
  EXPECT_EQ(envs.value[0].Status.Text(), "paused");
  EXPECT_TRUE(envs.value[0].Active());
  EXPECT_EQ(envs.value[1].Status, Status::Killed);
  EXPECT_EQ(ToJSON(envs.value), json);
  // The 27 characters end one past the blank after "paused", so the rest of the line is left
  // unchecked.
  EXPECT_EQ(ToText(envs.value[0]).substr(0, 27), "{4 alice jupyter/r paused 2");
}

}  // namespace
}  // namespace tessivar::domain
