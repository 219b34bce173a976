// A Slurm queue listing (`squeue -h --format=%A,%T,%u,%N,%k`) as a cluster shows it: any user may
// set a job's comment, so lines and comments are outside input. A parsed line is exactly its five
// fields joined by commas; a comment taken for one of ours is the one CommentFor writes for its ID;
// every job in the index came from a line of the listing, and a job counts for an account only
// when it runs under that account.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "manager/slurm/squeue.hpp"

using namespace tessivar::manager::slurm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);

  if (auto line = ParseLine(listing)) {
    FUZZ_CHECK(line->number.find(',') == std::string_view::npos);
    FUZZ_CHECK(line->state.find(',') == std::string_view::npos);
    FUZZ_CHECK(line->user.find(',') == std::string_view::npos);
    FUZZ_CHECK(line->node.find(',') == std::string_view::npos);
    FUZZ_CHECK(line->comment.find(',') == std::string_view::npos);
    FUZZ_CHECK(std::string(line->number) + "," + std::string(line->state) + "," + std::string(line->user) + "," +
                   std::string(line->node) + "," + std::string(line->comment) ==
               listing);
  }
  if (auto id = IDFromComment(listing)) {
    FUZZ_CHECK(*id > 0);
    FUZZ_CHECK(CommentFor(*id) == listing);
  }

  const JobIndex jobs = IndexJobs(listing);
  for (const auto& [id, listed] : jobs) {
    for (const Job& job : listed) {
      const std::string line = job.number + "," + job.state + "," + job.user + "," + job.node + "," + CommentFor(id);
      FUZZ_CHECK(listing.find(line) != std::string_view::npos);
      const Job* found = FindJob(jobs, id, job.user);
      FUZZ_CHECK(found != nullptr && found->user == job.user);
      FUZZ_CHECK(StatusIn(jobs, id, job.user) == StatusForState(found->state));
    }
  }
  FUZZ_CHECK(StatusIn(jobs, -1, "") == "killed");
  return 0;
}
