/*
 * Tests that a state file survives interrupted rewrites, first by failing the file calls of one
 * update in turn, then by killing a process that rewrites without pause. In the first test a
 * fault-injecting layer sits between the store and the system, and the file must hold the complete
 * old or new document after each fault. In the second, a forked child does the writing, and the
 * parent kills it, waits for it and parses what is left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "repository/file_system.hpp"
#include "state_dir.hpp"

namespace tessivar::repository {
namespace {

using domain::Environments;
using testing::Env;

// The real calls, except that the Nth call after Arm() fails. A failing write first writes half of
// its bytes, the way a full disk cuts a write short.
class FaultyFileOps : public SystemFileOps {
 public:
  // Restarts the count, so fail_at is relative to this call: 1 fails the very next operation, and
  // 0 turns injection off.
  void Arm(int fail_at) {
    fail_at_ = fail_at;
    calls_ = 0;
    fired_ = false;
  }
  bool fired() const { return fired_; }

  std::error_code Open(const std::string& path, int flags, mode_t mode, int& fd) override {
    return Fault() ? Injected() : SystemFileOps::Open(path, flags, mode, fd);
  }
  std::error_code Stat(const std::string& path, struct stat& out) override {
    return Fault() ? Injected() : SystemFileOps::Stat(path, out);
  }
  std::error_code Write(int fd, std::string_view bytes) override {
    if (!Fault()) return SystemFileOps::Write(fd, bytes);
    // Of 1000 bytes, 500 reach the file before the error is returned. The result of this partial
    // write is ignored because the call reports failure regardless.
    SystemFileOps::Write(fd, bytes.substr(0, bytes.size() / 2));
    return {ENOSPC, std::system_category()};
  }
  std::error_code Sync(int fd) override { return Fault() ? Injected() : SystemFileOps::Sync(fd); }
  std::error_code ChangeMode(int fd, mode_t mode) override {
    return Fault() ? Injected() : SystemFileOps::ChangeMode(fd, mode);
  }
  std::error_code ChangeOwner(int fd, uid_t uid, gid_t gid) override {
    return Fault() ? Injected() : SystemFileOps::ChangeOwner(fd, uid, gid);
  }
  std::error_code Close(int fd) override {
    // The descriptor is gone either way, as with a real failing close.
    std::error_code real = SystemFileOps::Close(fd);
    return Fault() ? Injected() : real;
  }
  std::error_code Rename(const std::string& from, const std::string& to) override {
    return Fault() ? Injected() : SystemFileOps::Rename(from, to);
  }
  std::error_code Unlink(const std::string& path) override {
    return Fault() ? Injected() : SystemFileOps::Unlink(path);
  }

 private:
  bool Fault() {
    // With fail_at_ at 3, calls 1 and 2 pass, call 3 fails, and call 4 onwards pass again, so
    // cleanup after the fault runs against the real system. While disarmed, calls are not counted
    // at all.
    if (fail_at_ == 0 || ++calls_ != fail_at_) return false;
    fired_ = true;
    return true;
  }
  static std::error_code Injected() { return {EIO, std::system_category()}; }

  int fail_at_ = 0;
  int calls_ = 0;
  bool fired_ = false;
};

class CrashSafetyTest : public testing::StateDir {};

TEST_F(CrashSafetyTest, AFailureAtAnyStepLeavesTheOldOrTheNewDocumentNeverAMix) {
  const Environments before{Env(1, "alice", "running"), Env(2, "bob", "enqueued")};
  const Environments after{Env(1, "alice", "expunged"), Env(2, "bob", "enqueued")};
  const Environments later{Env(1, "alice", "expunged"), Env(2, "bob", "running")};
  int kept_old = 0, got_new = 0, step = 1;
  // Has no upper bound: it ends with the first step number larger than the count of calls an
  // update makes, when the armed fault never fires.
  for (;; ++step) {
    SCOPED_TRACE("failing step " + std::to_string(step));
    Write(path_, Document(before));
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    auto ops = std::make_shared<FaultyFileOps>();
    auto opened = FileSystemFromFile(path_, ops);
    ASSERT_FALSE(opened.err) << opened.err.text();
    auto store = opened.value.store;

    // Armed only after the store is open, so step 1 is the first call of the update and not one
    // made while loading.
    ops->Arm(step);
    ::testing::internal::CaptureStderr();
    store->Update(Env(1, "alice", "expunged"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!ops->fired()) break;  // every step of a rewrite has been failed once

    EXPECT_EQ(store->All(), after) << "memory stays authoritative";
    const std::string content = Read(path_);
    if (content == Document(before)) {
      ++kept_old;
      EXPECT_NE(log.find("ERROR problem writing state file path=" + store->Target()), std::string::npos)
          << "a lost change is reported: " << log;
    } else {
      EXPECT_EQ(content, Document(after)) << "neither the old nor the new document";
      ++got_new;
    }
    // The message is evaluated only when the check fails, and then the list has at least one entry
    // for front() to return.
    EXPECT_TRUE(Strays().empty()) << Strays().front();

    // The next change writes everything again, with the file's permission bits.
    ops->Arm(0);
    store->Update(Env(2, "bob", "running"));
    EXPECT_EQ(Read(path_), Document(later));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // The loop leaves with a step that did not fire, so 10 here means that 9 different calls were
  // failed.
  EXPECT_GE(step, 10) << "a rewrite takes about ten calls";
  EXPECT_GE(kept_old, 5);
  EXPECT_GE(got_new, 1);
}

TEST_F(CrashSafetyTest, AProcessKilledMidRewriteLeavesACompleteDocument) {
  Environments envs;
  // Thousands of entries make each rewrite longer, which raises the chance that a kill lands in
  // the middle of one.
  for (std::int64_t id = 1; id <= 3000; ++id) envs.push_back(Env(id, "alice", "running"));
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Write(path_, Document(envs));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrites as fast as it can until it is killed.
      auto opened = FileSystemFromFile(path_);
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // process through fork.
      if (opened.err) ::_exit(3);
      for (std::int64_t i = 0;; ++i) {
        opened.value.store->Update(Env(i % 3000 + 1, "", i % 2 ? domain::Status::Running : domain::Status::Creating));
      }
    }
    // Waits between 5 and 44 ms, so the kills fall at different points of the child's work; the
    // fixed seed repeats the same delays on each run.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // kill also succeeds on a child that has exited but has not been waited for, so only this
    // status tells a killed writer from one that left with code 3.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own, status " << status;

    const std::string content = Read(path_);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    auto read = domain::NewEnvironments(content);
    ASSERT_FALSE(read.err) << read.err.text();
    // The count has to match as well, since a document cut short between two entries might still
    // parse.
    ASSERT_EQ(read.value.size(), envs.size());
  }
  // A temporary file left by the last kill is simply replaced by the next rewrite.
  auto store = FileSystemFromFile(path_).value.store;
  store->Update(Env(1, "", "killed"));
  EXPECT_TRUE(Strays().empty());
  // Of the 3000 environments only id 1 was moved to killed, which no longer counts as active; the
  // creating and running ones still do.
  EXPECT_EQ(store->CountActive(), 2999);
}

}  // namespace
}  // namespace tessivar::repository
