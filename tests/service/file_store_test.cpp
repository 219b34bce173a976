// The service against the real state file store: the counts it limits by must follow every status
// change the store records, and a restart must continue numbering from the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "queue/fifo.hpp"
#include "repository/file_system.hpp"
#include "service/errors.hpp"
#include "service/metrics.hpp"
#include "service/requests.hpp"
#include "service/synchronize.hpp"
#include "service_test_support.hpp"
#include "testing/fake_manager.hpp"
#include "testing/temp_dir.hpp"

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::IDs;
using testing::LogCapture;

class FileStoreTest : public testing::ServiceTest {
 protected:
  std::shared_ptr<repository::FileSystem> Open(
      std::shared_ptr<repository::FileOps> ops = repository::NewSystemFileOps()) {
    auto opened = repository::FileSystemFromFile(dir_.file("tessivar.db.json"), std::move(ops));
    EXPECT_FALSE(opened.err) << opened.err.text();
    return opened.value.store;
  }
  std::string FileText() { return dir_.Read("tessivar.db.json"); }

  tessivar::testing::TempDir dir_;
};

TEST_F(FileStoreTest, LimitsFollowTheStoreAndNumberingSurvivesARestart) {
  LogCapture quiet;
  queue::FIFO<domain::Environment> queue(10);
  auto create = [&](repository::Repository& repo, const char* user) {
    return CreateEnvironment(user, "jupyter/scipy", "tiny", queue, repo, 3, 2, 1h);
  };
  {
    auto repo = Open();
    ASSERT_FALSE(create(*repo, "alice"));
    ASSERT_FALSE(create(*repo, "alice"));
    EXPECT_TRUE(create(*repo, "alice") == domain::MaxPerUserLimitReached());
    ASSERT_FALSE(create(*repo, "bob"));
    EXPECT_TRUE(create(*repo, "carol") == domain::MaxCapacityReached());

    // An "expunged" environment still counts; once the back end has killed it, it no longer does.
    ASSERT_FALSE(DeleteEnvironment(2, queue, *repo));
    EXPECT_TRUE(create(*repo, "carol") == domain::MaxCapacityReached());
    auto killed = repo->Get(2).value;
    killed.Status = "killed";
    repo->Update(killed);
    ASSERT_FALSE(create(*repo, "carol"));
    EXPECT_TRUE(DeleteEnvironment(2, queue, *repo) == EnvironmentExpunged());
    EXPECT_TRUE(DeleteEnvironment(9, queue, *repo) == EnvironmentNotFound());
  }
  EXPECT_NE(FileText().find(R"({"ID":4,"User":"carol","Flavor":"jupyter/scipy","Status":"enqueued")"),
            std::string::npos);
  Drain(queue);

  // A new process: the counter starts at 0 and synchronisation restores it from the file, whose
  // highest ID may be a record that is long gone.
  uid::Counter.store(0);
  auto repo = Open();
  auto last = repo->Get(4).value;
  last.Status = "killed";
  repo->Update(last);
  fakes::FakeManager manager;
  manager.SetStatus(1, "running");
  manager.SetStatus(3, "running");
  Synchronize(queue, *repo, manager);
  EXPECT_EQ(uid::Counter.load(), 4);
  EXPECT_EQ(queue.Len(), 0u) << "\"enqueued\" records the back end runs are marked, not re-queued";
  EXPECT_EQ(repo->Get(1).value.Status.Text(), "running");
  ASSERT_FALSE(create(*repo, "dave"));
  EXPECT_EQ(IDs(Drain(queue)), std::vector<std::int64_t>{5});
}

// A full disk: every write of the state file fails until `broken` is cleared.
struct FullDisk : repository::SystemFileOps {
  std::atomic<bool> broken{false};
  std::error_code Write(int fd, std::string_view bytes) override {
    if (broken) return {ENOSPC, std::system_category()};
    return SystemFileOps::Write(fd, bytes);
  }
};

TEST_F(FileStoreTest, NothingIsAcknowledgedOrQueuedThatTheStateFileDidNotTake) {
  auto disk = std::make_shared<FullDisk>();
  auto repo = Open(disk);
  queue::FIFO<domain::Environment> queue(10);
  fakes::FakeManager manager;
  auto create = [&] { return CreateEnvironment("alice", "jupyter/scipy", "tiny", queue, *repo, 5, 5, 1h); };
  ASSERT_FALSE(create());
  EXPECT_EQ(IDs(Drain(queue)), std::vector<std::int64_t>{1});
  auto running = repo->Get(1).value;
  running.Status = "running";
  repo->Update(running);

  disk->broken = true;
  {
    LogCapture logs;
    // The launch whose own write fails: not queued, and gone from the user's list at once.
    Error launch = create();
    EXPECT_TRUE(launch.Is(ChangeNotSaved())) << launch.text();
    EXPECT_NE(launch.text().find("No space left on device"), std::string::npos) << launch.text();
    EXPECT_EQ(queue.Len(), 0u);
    EXPECT_EQ(repo->Get(2).value.Status.Text(), "killed");
    EXPECT_EQ(repo->CountUserActive("alice"), 1);

    // While the file cannot be written, new launches are refused before anything is stored.
    EXPECT_TRUE(create() == StateUnwritable());
    EXPECT_EQ(repo->All().size(), 2u);
    const auto metrics = GetMetrics(queue, *repo, manager);
    ASSERT_EQ(metrics.size(), 11u);  // the removal counts follow
    EXPECT_EQ(metrics[6].Name, "tessivar_state_file_writable");
    EXPECT_EQ(metrics[6].Value, "0");

    // A deletion whose write fails is undone: the environment keeps running, nothing is queued.
    Error deletion = DeleteEnvironment(1, queue, *repo);
    EXPECT_TRUE(deletion.Is(ChangeNotSaved())) << deletion.text();
    EXPECT_EQ(repo->Get(1).value.Status.Text(), "running");
    EXPECT_EQ(queue.Len(), 0u);

    const auto lines = logs.Lines();
    auto logged = [&](std::string_view start) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_TRUE(logged("ERROR problem writing state file path="));
    EXPECT_TRUE(logged("ERROR could not save the new environment, it was not started id=2 user=alice err="));
    EXPECT_TRUE(logged("WARN declined environment request, the state file cannot be written user=alice err="));
    EXPECT_TRUE(logged("ERROR could not save the deletion request, environment left as it was id=1 user=alice"));
  }

  // The disk is back: the background retry saves the refused launch as "killed", and launches are
  // taken again.
  disk->broken = false;
  for (int i = 0; i < 500 && repo->SaveFailure(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(repo->SaveFailure());
  EXPECT_NE(FileText().find(R"({"ID":2,"User":"alice","Flavor":"jupyter/scipy","Status":"killed")"),
            std::string::npos) << FileText();
  EXPECT_EQ(GetMetrics(queue, *repo, manager)[6].Value, "1");
  LogCapture quiet;
  ASSERT_FALSE(create());
  EXPECT_EQ(IDs(Drain(queue)), std::vector<std::int64_t>{3});
  ASSERT_FALSE(DeleteEnvironment(1, queue, *repo));
  EXPECT_EQ(Drain(queue).size(), 1u);
}

}  // namespace
}  // namespace tessivar::service
