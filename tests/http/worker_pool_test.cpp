#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

namespace tessivar::http {
namespace {

TEST(SplitWorkers, SignInNeverTakesMoreThanHalfTheCores) {
  struct Case {
    unsigned total, cores;
    LaneThreads want;  // pages, changes, metrics, sign-in
  };
  for (const Case& c : {
           Case{16, 0, {6, 4, 4, 2}},   // cores unknown: an eighth
           Case{16, 64, {6, 4, 4, 2}},  // many cores: an eighth
           Case{16, 4, {6, 4, 4, 2}},
           Case{16, 2, {7, 4, 4, 1}},   // two cores: one signs, the other is the relay's
           Case{16, 1, {7, 4, 4, 1}},   // at least one
           Case{64, 8, {28, 16, 16, 4}},
           Case{1, 2, {1, 1, 1, 1}},    // every lane has a thread, even beyond the total
       }) {
    const LaneThreads got = SplitWorkers(c.total, c.cores);
    EXPECT_EQ(got.pages, c.want.pages) << c.total << " workers, " << c.cores << " cores";
    EXPECT_EQ(got.changes, c.want.changes) << c.total << " workers, " << c.cores << " cores";
    EXPECT_EQ(got.metrics, c.want.metrics) << c.total << " workers, " << c.cores << " cores";
    EXPECT_EQ(got.sign_in, c.want.sign_in) << c.total << " workers, " << c.cores << " cores";
  }
}

}  // namespace
}  // namespace tessivar::http
