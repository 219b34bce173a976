// Reading `squeue -h --format=%A,%T,%k` listings: which line is whose job, and what its state means.
#include "manager/slurm/squeue.hpp"

#include <gtest/gtest.h>

namespace tessivar::manager::slurm {
namespace {

TEST(Squeue, FindsEachEnvironmentsJobInAListing) {
  const std::string listing =
      "101,RUNNING,tessivar.id=7\n"
      "102,PENDING,tessivar.id=12,evil\n"  // another user's comment with a comma: four fields
      "103,PENDING,tessivar.id=12\n"
      "104,RUNNING,tessivar.id=12\n"        // a later line for the same ID does not count
      "105,RUNNING,\n"                      // no comment
      "106,RUNNING,tessivar.id=012\n"       // not the form we write
      "107,RUNNING,tessivar.id=8x\n"
      "108,RUNNING,tessivar.id=\n"
      "109,RUNNING,Tessivar.id=9\n"
      "110,CANCELLED\n"                     // two fields
      "garbage\n"
      "\n"
      "111,COMPLETING,tessivar.id=99999999999999999999\n"  // out of range
      "112,TIMEOUT,tessivar.id=3\n";                       // trailing newline handled above
  const JobIndex jobs = IndexJobs(listing);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs.at(7).number, "101");
  EXPECT_EQ(jobs.at(7).state, "RUNNING");
  EXPECT_EQ(jobs.at(12).number, "103");
  EXPECT_EQ(jobs.at(12).state, "PENDING");
  EXPECT_EQ(jobs.at(3).state, "TIMEOUT");

  EXPECT_EQ(StatusIn(jobs, 7), "running");
  EXPECT_EQ(StatusIn(jobs, 12), "creating");
  EXPECT_EQ(StatusIn(jobs, 3), "killed");
  EXPECT_EQ(StatusIn(jobs, 8), "killed");  // no job at all
  EXPECT_TRUE(IndexJobs("").empty());
  EXPECT_TRUE(IndexJobs("\n\n").empty());
  EXPECT_EQ(IndexJobs("5,RUNNING,tessivar.id=4").at(4).number, "5");  // no final newline
}

TEST(Squeue, LineHasExactlyThreeFields) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view number, state, comment;
  } cases[] = {
      {"1,RUNNING,tessivar.id=1", true, "1", "RUNNING", "tessivar.id=1"},
      {"1,RUNNING,", true, "1", "RUNNING", ""},
      {",,", true, "", "", ""},
      {"1,RUNNING", false, "", "", ""},
      {"1,RUNNING,tessivar.id=1,x", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->number, c.number);
    EXPECT_EQ(parsed->state, c.state);
    EXPECT_EQ(parsed->comment, c.comment);
  }
}

TEST(Squeue, StateTableIsExactAndCaseSensitive) {
  struct Case {
    std::string_view state, status;
  } cases[] = {
      {"PENDING", "creating"},    {"CONFIGURING", "creating"}, {"RUNNING", "running"},
      {"SUSPENDED", "deleting"},  {"COMPLETING", "deleting"},  {"COMPLETED", "killed"},
      {"FAILED", "killed"},       {"CANCELLED", "killed"},     {"TIMEOUT", "killed"},
      {"NODE_FAIL", "killed"},    {"running", "killed"},       {"RUNNING ", "killed"},
      {"", "killed"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusForState(c.state), c.status) << c.state;
}

}  // namespace
}  // namespace tessivar::manager::slurm
