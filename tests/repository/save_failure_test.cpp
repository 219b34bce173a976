// A state file that cannot be written (a read-only or full file system): the store must say which
// changes are not on disk, keep retrying in the background, and catch up once the disk is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "repository/file_system.hpp"
#include "state_dir.hpp"

namespace tessivar::repository {
namespace {

using domain::Environments;
using testing::Env;
using namespace std::chrono_literals;

// The real calls, except that while broken every write fails the way a full disk does.
class BreakableFileOps : public testing::NoSyncFileOps {
 public:
  std::atomic<bool> broken{false};
  std::atomic<int> writes{0};
  std::error_code Write(int fd, std::string_view bytes) override {
    ++writes;
    if (broken) return {ENOSPC, std::system_category()};
    return SystemFileOps::Write(fd, bytes);
  }
};

class SaveFailureTest : public testing::StateDir {
 protected:
  std::shared_ptr<FileSystem> Open() {
    auto opened = FileSystemFromFile(path_, ops_);
    EXPECT_FALSE(opened.err) << opened.err.text();
    return opened.value.store;
  }
  // Waits up to `limit` for the condition, polling.
  template <typename F>
  static bool Eventually(F condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<BreakableFileOps> ops_ = std::make_shared<BreakableFileOps>();
};

TEST_F(SaveFailureTest, UnsavedChangesAreNamedRetriedAndSavedOnceTheDiskIsBack) {
  auto store = Open();
  store->Create(Env(1, "alice", "running"));
  EXPECT_FALSE(store->SaveFailure());
  EXPECT_FALSE(store->SaveFailureOf(1));

  ops_->broken = true;
  store->Create(Env(2, "bob", "enqueued"));
  const Error failure = store->SaveFailure();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure.text().find("No space left on device"), std::string::npos) << failure.text();
  EXPECT_TRUE(store->SaveFailureOf(2)) << "the new record is not on disk";
  EXPECT_FALSE(store->SaveFailureOf(1)) << "record 1 is on disk as it is in memory";
  EXPECT_EQ(Read(path_), Document({Env(1, "alice", "running")}));
  EXPECT_TRUE(Strays().empty()) << "a failed rewrite leaves no temporary file";

  // A change to a saved record that fails is unsaved too; the memory stays authoritative.
  store->Update(Env(1, "alice", "expunged"));
  EXPECT_TRUE(store->SaveFailureOf(1));
  EXPECT_EQ(store->Get(1).value.Status.Text(), "expunged");

  // The background retry keeps trying while the disk is full...
  const int before = ops_->writes;
  ASSERT_TRUE(Eventually([&] { return ops_->writes >= before + 2; }));
  EXPECT_EQ(Read(path_), Document({Env(1, "alice", "running")}));

  // ...and writes everything once it has room again, without any further change.
  ops_->broken = false;
  ASSERT_TRUE(Eventually([&] { return !store->SaveFailure(); }));
  EXPECT_FALSE(store->SaveFailureOf(1));
  EXPECT_FALSE(store->SaveFailureOf(2));
  EXPECT_EQ(Read(path_), Document({Env(1, "alice", "expunged"), Env(2, "bob", "enqueued")}));

  // Nothing left to retry: the retry task has ended and no more rewrites happen.
  const int settled = ops_->writes;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(ops_->writes, settled);
}

TEST_F(SaveFailureTest, AStoreGoneWhileRetryingStopsItsRetryAtOnce) {
  auto store = Open();
  ops_->broken = true;
  store->Create(Env(1, "alice", "enqueued"));
  ASSERT_TRUE(store->SaveFailure());
  const auto start = std::chrono::steady_clock::now();
  store.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SaveFailureTest, StartUpCheckNamesADirectoryThatCannotTakeTheRewrite) {
  EXPECT_FALSE(CheckStateDirectory(path_, *ops_));
  EXPECT_TRUE(Strays().empty()) << "the probe is removed";

  ops_->broken = true;  // a full disk
  Error full = CheckStateDirectory(path_, *ops_);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.text(), "state directory " + dir_.string() + " is not writable: No space left on device");
  EXPECT_TRUE(Strays().empty());

  // A directory that does not exist (or that the process may not write) fails on the probe's
  // creation.
  Error missing = CheckStateDirectory((dir_ / "gone" / "tessivar.db.json").string(), *ops_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), "state directory " + (dir_ / "gone").string() +
                                " is not writable: No such file or directory");
}

}  // namespace
}  // namespace tessivar::repository
