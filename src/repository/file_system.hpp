#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/environment.hpp"
#include "repository/detail/atomic_write.hpp"
#include "repository/detail/json_blocks.hpp"
#include "repository/detail/record_index.hpp"
#include "repository/detail/writer_first_mutex.hpp"
#include "repository/file_ops.hpp"
#include "repository/repository.hpp"
#include "support/error.hpp"

namespace tessivar::repository {

// A descriptor opened on the state file together with the name it was opened under. Owns the
// descriptor and closes it when destroyed.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

// The store of every environment, in memory and in the JSON state file.
//
// Every change rewrites the whole file crash-safely (a temporary file renamed over it), so the
// state file holds a complete document at every moment: the one before the change or the one
// after. A rewrite that fails (a read-only or full file system) is logged at error; the list in
// memory stays authoritative, SaveFailure/SaveFailureOf say which changes are not on disk, and a
// background retry writes everything again, backing off from 250 ms to 5 s, until it succeeds.
//
// Locking: `rw_` guards the list and its index; changes take it exclusively (ahead of readers that
// arrive later), reads shared. File
// rewrites are ordered by `write_mu_` and run outside `rw_`, so readers never wait for the disk;
// Create and Update still return only after a rewrite that includes their change has finished.
// The store keeps no descriptor open: the file is replaced, not written in place.
class FileSystem final : public Repository {
 public:
  // Repository
  domain::Environments All() const override;
  domain::Environments AllActive() const override;
  void Create(const domain::Environment& env) override;
  Result<domain::Environment> Get(std::int64_t id) const override;
  domain::Environments GetUser(std::string_view user) const override;
  Result<domain::Environment> GetUserEnvironment(std::string_view user,
                                                 std::int64_t id) const override;
  void Update(const domain::Environment& env) override;
  void Extend(const domain::Environment& env) override;
  std::int64_t CountActive() const override;
  std::int64_t CountUserActive(std::string_view user) const override;
  std::int64_t MaxID() const override;
  Error SaveFailure() const override;
  Error SaveFailureOf(std::int64_t id) const override;

  // Waits until a rewrite in progress has finished, so the process may end without leaving a
  // temporary file behind. The store stays usable.
  void Close();

  // The path that rewrites replace: the state file's name with symbolic links resolved, so a state
  // file that is a link keeps being one.
  const std::string& Target() const { return target_; }

 private:
  friend Result<std::unique_ptr<FileSystem>> NewFileSystem(File file, std::shared_ptr<FileOps> ops);

  FileSystem(std::string target, std::shared_ptr<FileOps> ops, domain::Environments envs,
             detail::FileAttributes attributes);

  // Brings the file up to at least change number `change`; false when the rewrite failed.
  bool persist(std::uint64_t change);
  // Records a rewrite's outcome for SaveFailure and starts the retry task after a failure.
  void recordOutcome(std::uint64_t covered, const Error& err);
  // The retry task: rewrites until every change made so far is on disk, then ends.
  void retryUntilSaved(std::stop_token stop);

  const std::string target_;
  const std::shared_ptr<FileOps> ops_;

  mutable detail::WriterFirstMutex rw_;
  domain::Environments envs_;   // guarded by rw_
  detail::RecordIndex index_;   // guarded by rw_
  std::uint64_t changes_ = 0;   // guarded by rw_: changes made so far
  std::vector<std::uint64_t> changed_at_;  // guarded by rw_: per record, its last change's number

  std::mutex write_mu_;
  detail::JsonBlocks blocks_;                // see JsonBlocks for its two guards
  std::vector<std::string_view> pieces_;     // guarded by write_mu_
  detail::FileAttributes attributes_;        // guarded by write_mu_
  std::uint64_t written_ = 0;                // guarded by write_mu_: changes covered by rewrites

  // What is on disk, readable without waiting for a rewrite in progress.
  mutable std::mutex saved_mu_;
  std::uint64_t saved_ = 0;   // guarded by saved_mu_: changes covered by successful rewrites
  Error failure_;             // guarded by saved_mu_: the last rewrite's error while it failed
  bool retrying_ = false;     // guarded by saved_mu_: the retry task runs
  std::condition_variable_any retry_wake_;
  // Declared last: stopped and joined before anything it uses goes away.
  std::jthread retry_;
};

// Checks at start-up that the state file's directory takes the rewrites: creates, writes, flushes
// and removes the temporary file a rewrite uses. Error: "state directory <dir> is not writable:
// <reason>" (a read-only directory or file system, a full disk).
Error CheckStateDirectory(const std::string& path, FileOps& ops);

// Builds the store over an open state file: prepares it, reads the list from its start, and
// closes it. Errors: "problem initialising db file, <reason>" and
// "problem loading repository from file <name>, <reason>". The file is left as it was.
Result<std::unique_ptr<FileSystem>> NewFileSystem(File file,
                                                  std::shared_ptr<FileOps> ops = NewSystemFileOps());

struct OpenedStore {
  std::shared_ptr<FileSystem> store;
  // Waits for a rewrite in progress (FileSystem::Close); harmless after the store is gone.
  std::function<void()> close;
};

// Opens (creating it with mode 0666 less the umask when missing) and loads the state file at
// `path`. Errors: "problem opening <path> <reason>" and
// "problem creating file system environment store, <NewFileSystem's error>".
Result<OpenedStore> FileSystemFromFile(const std::string& path,
                                       std::shared_ptr<FileOps> ops = NewSystemFileOps());

}  // namespace tessivar::repository
