// Reading `squeue -h --format=%A,%T,%u,%N,%k` listings: which line is whose job, and what its state means.
#include "manager/slurm/squeue.hpp"

#include <gtest/gtest.h>

namespace tessivar::manager::slurm {
namespace {

TEST(Squeue, FindsEachEnvironmentsJobOfItsAccountInAListing) {
  const std::string listing =
      "101,RUNNING,portal,n1,tessivar.id=7\n"
      "102,PENDING,portal,,tessivar.id=12,evil\n"  // another user's comment with a comma: six fields
      "103,RUNNING,mallory,n2,tessivar.id=12\n"    // someone else's job with our comment
      "104,PENDING,portal,,tessivar.id=12\n"
      "105,RUNNING,portal,n2,tessivar.id=12\n"     // a later line of the same account does not count
      "106,RUNNING,portal,n1,\n"                   // no comment
      "107,RUNNING,portal,n1,tessivar.id=012\n"    // not the form we write
      "108,RUNNING,portal,n1,tessivar.id=8x\n"
      "109,RUNNING,portal,n1,tessivar.id=\n"
      "110,RUNNING,portal,n1,Tessivar.id=9\n"
      "111,RUNNING,portal,n[1-2],n3,tessivar.id=4\n"  // a node list with a comma: not ours
      "112,CANCELLED\n"
      "garbage\n"
      "\n"
      "113,COMPLETING,portal,n1,tessivar.id=99999999999999999999\n"  // out of range
      "114,TIMEOUT,portal,n1,tessivar.id=3\n";
  const JobIndex jobs = IndexJobs(listing);
  ASSERT_EQ(jobs.size(), 3u);
  const Job* seven = FindJob(jobs, 7, "portal");
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->number, "101");
  EXPECT_EQ(seven->state, "RUNNING");
  EXPECT_EQ(seven->node, "n1");
  const Job* twelve = FindJob(jobs, 12, "portal");
  ASSERT_NE(twelve, nullptr);
  EXPECT_EQ(twelve->number, "104");
  EXPECT_EQ(twelve->node, "");
  EXPECT_EQ(FindJob(jobs, 12, "mallory")->number, "103");
  EXPECT_EQ(FindJob(jobs, 7, "mallory"), nullptr);

  EXPECT_EQ(StatusIn(jobs, 7, "portal").Text(), "running");
  EXPECT_EQ(StatusIn(jobs, 12, "portal").Text(), "creating");
  EXPECT_EQ(StatusIn(jobs, 3, "portal").Text(), "killed");
  EXPECT_EQ(StatusIn(jobs, 8, "portal").Text(), "killed");  // no job at all
  EXPECT_EQ(StatusIn(jobs, 7, "other").Text(), "killed");   // none of this account
  EXPECT_TRUE(IndexJobs("").empty());
  EXPECT_TRUE(IndexJobs("\n\n").empty());
  EXPECT_EQ(FindJob(IndexJobs("5,RUNNING,u,n,tessivar.id=4"), 4, "u")->number, "5");  // no final newline
}

TEST(Squeue, LineHasExactlyFiveFields) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view number, state, user, node, comment;
  } cases[] = {
      {"1,RUNNING,alice,n2,tessivar.id=1", true, "1", "RUNNING", "alice", "n2", "tessivar.id=1"},
      {"1,PENDING,alice,,", true, "1", "PENDING", "alice", "", ""},
      {",,,,", true, "", "", "", "", ""},
      {"1,RUNNING,alice,n2", false, "", "", "", "", ""},
      {"1,RUNNING,alice,n2,tessivar.id=1,x", false, "", "", "", "", ""},
      {"", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->number, c.number);
    EXPECT_EQ(parsed->state, c.state);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->node, c.node);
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
  for (const auto& c : cases) EXPECT_EQ(StatusForState(c.state).Text(), c.status) << c.state;
}

}  // namespace
}  // namespace tessivar::manager::slurm
