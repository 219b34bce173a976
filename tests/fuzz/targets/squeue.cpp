// A Slurm queue listing (`squeue -h --format=%A,%T,%k`) as a cluster shows it: any user may set a
// job's comment, so lines and comments are outside input. A parsed line is exactly its three
// fields joined by commas; a comment taken for one of ours is the one CommentFor writes for its
// ID; every environment in the index came from a line of the listing.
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
    FUZZ_CHECK(line->comment.find(',') == std::string_view::npos);
    FUZZ_CHECK(std::string(line->number) + "," + std::string(line->state) + "," + std::string(line->comment) ==
               listing);
  }
  if (auto id = IDFromComment(listing)) {
    FUZZ_CHECK(*id > 0);
    FUZZ_CHECK(CommentFor(*id) == listing);
  }

  const JobIndex jobs = IndexJobs(listing);
  for (const auto& [id, job] : jobs) {
    const std::string line = job.number + "," + job.state + "," + CommentFor(id);
    FUZZ_CHECK(listing.find(line) != std::string_view::npos);
    FUZZ_CHECK(StatusIn(jobs, id) == StatusForState(job.state));
  }
  FUZZ_CHECK(StatusIn(jobs, -1) == "killed");
  return 0;
}
