/*
 * Runs the file-backed environment store against a real state file in a temporary directory and
 * checks both what its queries return and the exact content left on disk. A test writes the
 * starting file itself or leaves it out, opens the store over path_, changes records through
 * Create and Update, and compares the file with Document() of the list it expects. The lookups and
 * counts must agree with that same list. File operations are passed in at opening, which lets a
 * test make one call fail or leave out the flush to disk.
 */
#include "repository/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "state_dir.hpp"

namespace tessivar::repository {
namespace {

using domain::Environment;
using domain::Environments;
using testing::Env;

class FileSystemTest : public testing::StateDir {
 protected:
  // A failed open is only recorded here, since a helper that returns a value cannot use ASSERT.
  // The store is then null, so a caller that goes on to use it crashes after the message is
  // printed.
  std::shared_ptr<FileSystem> Open(std::shared_ptr<FileOps> ops = NewSystemFileOps()) {
    auto opened = FileSystemFromFile(path_, std::move(ops));
    EXPECT_FALSE(opened.err) << opened.err.text();
    return opened.value.store;
  }
  // The file gets the plain JSON without the line feed that the store's own rewrites add, so it
  // differs from Document(envs) until the first change.
  std::shared_ptr<FileSystem> OpenWith(const Environments& envs) {
    Write(path_, domain::ToJSON(envs));
    return Open();
  }
};

// Keeps order and duplicates, so comparing the result also checks the order in which the store
// lists its records.
std::vector<std::int64_t> IDs(const Environments& envs) {
  std::vector<std::int64_t> ids;
  for (const Environment& env : envs) ids.push_back(env.ID);
  return ids;
}

TEST_F(FileSystemTest, OpensOrRefusesTheStateFileAndLeavesItAsFound) {
  const std::string record = R"({"ID":4,"User":"u","Flavor":"f","Status":"running","Expiry":"2024-03-05T06:22:26Z","Allocation":"tiny"})";
  // Cases that use this text alone leave the parser's own wording, which follows it, unchecked.
  const std::string loading_error = "problem creating file system environment store, "
                                    "problem loading repository from file " + path_ +
                                    ", problem parsing environments, ";
  // An empty error_prefix is what marks a case as one that opens; records is ignored for the
  // others.
  struct Case {
    const char* name;
    std::optional<std::string> initial;  // no file when absent
    std::size_t records;                 // when it opens
    std::string error_prefix;            // when it does not
    std::string after;                   // the file's content afterwards
  };
  // Opening writes "[]" only where there was no content at all. "null" is a valid list of no
  // records and stays as it is, as does text behind a complete array.
  const Case cases[] = {
      {"missing file", std::nullopt, 0, "", "[]"},
      {"empty file", "", 0, "", "[]"},
      {"null", "null", 0, "", "null"},
      {"array and trailing text", "[" + record + "] trailing", 1, "", "[" + record + "] trailing"},
      {"not JSON", "hello", 0, loading_error, "hello"},
      {"object instead of array", "{}", 0, loading_error + "cannot unmarshal object into field Environments", "{}"},
      {"wrong member type", R"([{"ID":"7"}])", 0, loading_error + "cannot unmarshal string into field ID", R"([{"ID":"7"}])"},
      {"cut short", "[" + record, 0, loading_error, "[" + record},
  };
  // With this mask a file created as 0666 ends up as 0666 & ~027 = 0640, whatever mask the test
  // run was started with.
  const mode_t old_mask = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    if (c.initial) Write(path_, *c.initial);
    auto opened = FileSystemFromFile(path_);
    if (c.error_prefix.empty()) {
      ASSERT_FALSE(opened.err) << opened.err.text();
      EXPECT_EQ(opened.value.store->All().size(), c.records);
      opened.value.close();
    } else {
      ASSERT_TRUE(opened.err);
      // rfind with start position 0 can match only at the very beginning, so 0 means "starts with"
      // and a mismatch gives npos.
      EXPECT_EQ(opened.err.text().rfind(c.error_prefix, 0), 0u) << opened.err.text();
      EXPECT_EQ(opened.value.store, nullptr);
    }
    EXPECT_EQ(Read(path_), c.after);
    if (!c.initial) {
      struct stat st {};
      ASSERT_EQ(::stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << "0666 less the umask";
    }
  }
  ::umask(old_mask);
}

TEST_F(FileSystemTest, ReportsAStateFileThatCannotBeOpened) {
  // The parent directory is absent, so the file cannot be created on opening either and the error
  // is ENOENT.
  const std::string path = (dir_ / "missing-dir" / "tessivar.db.json").string();
  auto opened = FileSystemFromFile(path);
  EXPECT_EQ(opened.err.text(), "problem opening " + path + " No such file or directory");
}

TEST_F(FileSystemTest, ReportsAStateFileThatCannotBeExamined) {
  // Everything but FileStat is the real call, so the open itself succeeds and the failure comes
  // from the step after it.
  struct NoStat : SystemFileOps {
    std::error_code FileStat(int, struct stat&) override { return {EIO, std::system_category()}; }
  };
  auto opened = FileSystemFromFile(path_, std::make_shared<NoStat>());
  EXPECT_EQ(opened.err.text(),
            "problem creating file system environment store, problem initialising db file, "
            "problem getting file info from file " + path_ + ", Input/output error");
}

TEST_F(FileSystemTest, FirstCreateWritesAOneElementArrayAndALineFeed) {
  auto store = Open();
  // Pins down the starting form, two bytes without a line feed, so the line feed found below must
  // come from Create.
  ASSERT_EQ(Read(path_), "[]");
  store->Create(Env(1, "alice", "enqueued"));
  EXPECT_EQ(Read(path_), Document({Env(1, "alice", "enqueued")}));
  EXPECT_EQ(Read(path_).back(), '\n');
}

TEST_F(FileSystemTest, LookupsFollowStoreOrderDuplicatesAndKilledRecords) {
  const Environments stored{Env(1, "alice", "running"), Env(2, "bob", "killed"),
                            Env(1, "carol", "enqueued"), Env(3, "alice", "killed"),
                            Env(4, "alice", "creating")};
  auto store = OpenWith(stored);

  EXPECT_EQ(store->All(), stored);
  // Of the five records 2 and 3 are killed; both records with ID 1 stay in the result, in stored
  // order.
  EXPECT_EQ(IDs(store->AllActive()), (std::vector<std::int64_t>{1, 1, 4}));
  EXPECT_EQ(IDs(store->GetUser("alice")), (std::vector<std::int64_t>{1, 4}));
  EXPECT_TRUE(store->GetUser("bob").empty());
  EXPECT_TRUE(store->GetUser("Alice").empty()) << "names match exactly";
  EXPECT_EQ(store->CountActive(), 3);
  EXPECT_EQ(store->CountUserActive("alice"), 2);
  EXPECT_EQ(store->CountUserActive("bob"), 0);
  EXPECT_EQ(store->MaxID(), 4);

  EXPECT_EQ(store->Get(1).value.User, "alice") << "the first record with the ID";

  struct Case {
    std::string user;
    std::int64_t id;
    std::string error;  // empty: found
  };
  const Case cases[] = {
      {"bob", 2, ""},  // killed, but still the user's own
      {"alice", 1, ""},
      {"bob", 1, "environment 1 does not belong to user bob"},
      {"carol", 1, "environment 1 does not belong to user carol"},  // the first ID 1 is alice's
      {"bob", 99, "environment with id 99 not found"},
  };
  for (const Case& c : cases) {
    auto found = store->GetUserEnvironment(c.user, c.id);
    EXPECT_EQ(found.err.text(), c.error) << c.user << " " << c.id;
    if (c.error.empty()) {
      EXPECT_EQ(found.value.ID, c.id);
    } else {
      // A refused lookup returns a default record, so another user's data does not come back along
      // with the error.
      EXPECT_EQ(found.value, Environment{});
    }
  }
  auto missing = store->Get(99);
  EXPECT_EQ(missing.err.text(), "environment with id 99 not found");
  EXPECT_EQ(missing.value, Environment{});
}

TEST_F(FileSystemTest, UpdateChangesOnlyTheStatusOfEveryRecordWithTheID) {
  auto store = OpenWith({Env(1, "alice", "running"), Env(2, "bob", "running"),
                         Env(1, "carol", "enqueued")});
  // Every field except ID and Status differs from the stored records or is cleared, so copying any
  // of them over would show up in the comparison with want.
  Environment change = Env(1, "mallory", "expunged");
  change.Flavor = "nvidia/pytorch";
  change.Allocation = "tiny";
  change.Expiry = Timestamp{};
  store->Update(change);

  const Environments want{Env(1, "alice", "expunged"), Env(2, "bob", "running"),
                          Env(1, "carol", "expunged")};
  EXPECT_EQ(store->All(), want);
  EXPECT_EQ(Read(path_), Document(want));
  // "expunged" still counts as active; among the statuses used here only "killed" takes a record
  // out of the counts.
  EXPECT_EQ(store->CountActive(), 3);

  // Killing and reviving move the counts both ways; the store checks nothing.
  store->Update(Env(1, "", "killed"));
  // Both records with ID 1 drop out together, 3 - 2 = 1, and only bob's is left.
  EXPECT_EQ(store->CountActive(), 1);
  EXPECT_EQ(store->CountUserActive("alice"), 0);
  EXPECT_TRUE(store->GetUser("carol").empty());
  store->Update(Env(1, "", "running"));
  EXPECT_EQ(store->CountUserActive("carol"), 1);
  // The revived records reappear in their old places around record 2 and are not appended at the
  // end.
  EXPECT_EQ(IDs(store->AllActive()), (std::vector<std::int64_t>{1, 2, 1}));
}

TEST_F(FileSystemTest, UpdateOfAnUnknownIDRewritesTheSameDocument) {
  auto store = OpenWith({Env(1, "alice", "running")});
  store->Update(Env(1, "alice", "running"));  // the file now holds the store's own form
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  const std::string content = Read(path_);

  store->Update(Env(42, "alice", "killed"));
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number. Writing in place would have kept the number.
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file was renamed into place";
  EXPECT_EQ(Read(path_), content);
  EXPECT_EQ(store->All(), (Environments{Env(1, "alice", "running")}));
}

TEST_F(FileSystemTest, ChangesSurviveReopeningAcrossManyBlocks) {
  Environments envs;
  auto store = Open(std::make_shared<testing::NoSyncFileOps>());
  // More records than one serialised block holds, so that reuse of unchanged blocks is exercised.
  for (std::int64_t id = 1; id <= 1000; ++id) {
    envs.push_back(Env(id, "user" + std::to_string(id % 7), "enqueued"));
    store->Create(envs.back());
  }
  // Touches IDs 3, 100, 197 and so on up to 973, eleven records spread over the list, so changed
  // blocks lie between unchanged ones.
  for (std::int64_t id = 3; id <= 1000; id += 97) {
    store->Update(Env(id, "", "killed"));
    // IDs were handed out from 1 in list order, so a record's index is its ID less one.
    envs[static_cast<std::size_t>(id - 1)].Status = "killed";
  }
  EXPECT_EQ(Read(path_), Document(envs));
  auto reopened = Open();
  EXPECT_EQ(reopened->All(), envs);
  // Counts built from loading the file must equal those reached through 1011 single changes. For
  // user3 that is 143 records less the killed 3 and 682, or 141.
  EXPECT_EQ(reopened->CountActive(), store->CountActive());
  EXPECT_EQ(reopened->CountUserActive("user3"), store->CountUserActive("user3"));
  EXPECT_EQ(reopened->MaxID(), 1000);
}

TEST_F(FileSystemTest, RewriteKeepsPermissionBitsOwnerAndSymbolicLink) {
  std::filesystem::create_directory(dir_ / "real");
  const std::string real = (dir_ / "real" / "state.json").string();
  Write(real, "[]");
  // No common umask turns 0666 into 0604, so these bits can appear on the new file only if they
  // were carried over from the old one.
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  // Giving a file to another user needs root, so the owner is checked only when the test runs as
  // root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  }
  std::filesystem::create_symlink(real, path_);

  auto store = Open();
  store->Create(Env(1, "alice", "enqueued"));

  // A rename onto path_ itself would have replaced the link with a regular file and left the real
  // one unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(Read(real), Document({Env(1, "alice", "enqueued")}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

TEST_F(FileSystemTest, ConcurrentReadersAndWritersSeeConsistentRecords) {
  auto store = Open(std::make_shared<testing::NoSyncFileOps>());
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // r is captured by value because the loop goes on changing it while the thread starts; the
    // shared objects are captured by reference and outlive the joins below.
    readers.emplace_back([&, r] {
      const std::string user = "user" + std::to_string(r);
      while (!done.load()) {
        for (const Environment& env : store->GetUser(user)) {
          if (env.User != user || !env.Active()) ++violations;
        }
        for (const Environment& env : store->AllActive()) {
          if (!env.Active()) ++violations;
        }
        const auto all = store->All();
        // Records are never removed, so an ID seen in one snapshot must still be found by a later
        // Get, even if it was killed in between.
        if (!all.empty() && store->Get(all.back().ID).err) ++violations;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Gives each writer its own range, 1 to 150 for the first and 451 to 600 for the last, so
        // no Update touches another writer's record.
        const std::int64_t id = w * kPerWriter + i + 1;
        store->Create(Env(id, "user" + std::to_string(i % 3), "enqueued"));
        if (i % 2 == 0) store->Update(Env(id, "", "killed"));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Readers loop until this is set, so it has to come after the writers are joined and before the
  // readers are.
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(violations.load(), 0);
  const Environments all = store->All();
  ASSERT_EQ(all.size(), std::size_t{kWriters * kPerWriter});
  // Each writer kills its even-numbered half, so 300 of the 600 records stay active.
  EXPECT_EQ(store->CountActive(), kWriters * kPerWriter / 2);
  std::int64_t user0 = 0;
  // Adds up to 100: in each of the four writers i = 3, 9, ..., 147 gives 25 records that are
  // user0's and not killed.
  for (const Environment& env : all) user0 += env.User == "user0" && env.Active();
  EXPECT_EQ(store->CountUserActive("user0"), user0);
  EXPECT_EQ(Read(path_), Document(all)) << "the last rewrite holds the final list";
}

}  // namespace
}  // namespace tessivar::repository
