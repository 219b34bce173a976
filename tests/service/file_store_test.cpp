// The service against the real state file store: the counts it limits by must follow every status
// change the store records, and a restart must continue numbering from the file.
#include <gtest/gtest.h>


#include "queue/fifo.hpp"
#include "repository/file_system.hpp"
#include "service/errors.hpp"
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
  std::shared_ptr<repository::FileSystem> Open() {
    auto opened = repository::FileSystemFromFile(dir_.file("tessivar.db.json"));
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
  EXPECT_EQ(repo->Get(1).value.Status, "running");
  ASSERT_FALSE(create(*repo, "dave"));
  EXPECT_EQ(IDs(Drain(queue)), std::vector<std::int64_t>{5});
}

}  // namespace
}  // namespace tessivar::service
