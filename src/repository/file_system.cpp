/*
 * Holds the environments in memory and brings each change to the state file. A change edits the
 * list, its index and the dirty marks under rw_, takes the next number from changes_, lets rw_ go
 * and hands the number to persist, which rewrites the file unless an earlier caller's rewrite has
 * covered it. Comparing changed_at_ with saved_ then tells whether a record is on disk. Where
 * locks nest, write_mu_ comes first, then rw_ or saved_mu_, and those two are never held together.
 * A failed rewrite starts a background thread that repeats it.
 */
#include "repository/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "support/log.hpp"

namespace tessivar::repository {
namespace {

// Renaming over a symbolic link would replace the link itself, so it is followed here first. When
// realpath fails, the name is used as given.
std::string ResolvedPath(const std::string& name) {
  char resolved[PATH_MAX];
  if (::realpath(name.c_str(), resolved) == nullptr) return name;
  return resolved;
}

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Loaded records get change number 0, and saved_ starts at 0 too, so they count as saved. All are
// marked dirty so that the first rewrite includes them.
FileSystem::FileSystem(std::string target, std::shared_ptr<FileOps> ops, domain::Environments envs,
                       detail::FileAttributes attributes)
    : target_(std::move(target)), ops_(std::move(ops)), envs_(std::move(envs)),
      changed_at_(envs_.size(), 0), attributes_(attributes) {
  for (std::size_t i = 0; i < envs_.size(); ++i) {
    index_.Append(envs_[i]);
    blocks_.MarkDirty(i);
  }
}

domain::Environments FileSystem::All() const {
  std::shared_lock lock(rw_);
  return envs_;
}

domain::Environments FileSystem::AllActive() const {
  std::shared_lock lock(rw_);
  domain::Environments out;
  out.reserve(index_.Active().size());
  for (std::size_t position : index_.Active()) out.push_back(envs_[position]);
  return out;
}

void FileSystem::Create(const domain::Environment& env) {
  std::uint64_t change;
  {
    std::unique_lock lock(rw_);
    envs_.push_back(env);
    index_.Append(env);
    blocks_.MarkDirty(envs_.size() - 1);
    change = ++changes_;
    changed_at_.push_back(change);
  }
  // rw_ must be released by now: persist takes it shared, and the lock is not recursive, so the
  // thread would wait for itself.
  persist(change);
}

Result<domain::Environment> FileSystem::Get(std::int64_t id) const {
  std::shared_lock lock(rw_);
  const std::size_t position = index_.First(id);
  if (position == detail::RecordIndex::kNone) {
    return {{}, Error("environment with id " + std::to_string(id) + " not found")};
  }
  return {envs_[position], {}};
}

domain::Environments FileSystem::GetUser(std::string_view user) const {
  std::shared_lock lock(rw_);
  domain::Environments out;
  if (const auto* positions = index_.UserActive(user)) {
    out.reserve(positions->size());
    for (std::size_t position : *positions) out.push_back(envs_[position]);
  }
  return out;
}

Result<domain::Environment> FileSystem::GetUserEnvironment(std::string_view user,
                                                           std::int64_t id) const {
  // Get takes and releases the lock itself, so none is held here. It sees only the first record
  // with the ID: if users a and b both have a record 7 and a's came first, b is refused.
  auto found = Get(id);
  if (found.err) return {{}, found.err};
  if (found.value.User != user) {
    return {{},
            Error("environment " + std::to_string(id) + " does not belong to user " +
                  std::string(user))};
  }
  return found;
}

void FileSystem::Update(const domain::Environment& env) {
  std::uint64_t change;
  {
    std::unique_lock lock(rw_);
    // Taken even when no record matches, because persist skips the rewrite for a number that is
    // already covered.
    change = ++changes_;
    for (std::size_t p = index_.First(env.ID); p != detail::RecordIndex::kNone; p = index_.Next(p)) {
      domain::Environment& stored = envs_[p];
      const std::string reason = domain::ReasonFor(env, stored);
      if (stored.Status == env.Status && stored.Reason == reason) continue;
      const bool was_active = stored.Active();
      stored.Status = env.Status;
      stored.Reason = reason;
      if (stored.Active() != was_active) index_.ActiveChanged(p, stored.User, stored.Active());
      blocks_.MarkDirty(p);
      changed_at_[p] = change;
    }
    // The file is rewritten even when nothing matched or changed.
  }
  persist(change);
}

void FileSystem::Extend(const domain::Environment& env) {
  std::uint64_t change;
  {
    std::unique_lock lock(rw_);
    change = ++changes_;
    for (std::size_t p = index_.First(env.ID); p != detail::RecordIndex::kNone; p = index_.Next(p)) {
      domain::Environment& stored = envs_[p];
      // An empty OriginalExpiry marks a record not yet extended. An expiry of 10:00 moved to 11:00
      // and then to 12:00 keeps 10:00 here, as the second call finds it set.
      if (stored.OriginalExpiry == Timestamp{}) stored.OriginalExpiry = stored.Expiry;
      stored.Expiry = env.Expiry;
      blocks_.MarkDirty(p);
      changed_at_[p] = change;
    }
  }
  persist(change);
}

std::int64_t FileSystem::CountActive() const {
  std::shared_lock lock(rw_);
  return static_cast<std::int64_t>(index_.Active().size());
}

std::int64_t FileSystem::CountUserActive(std::string_view user) const {
  std::shared_lock lock(rw_);
  const auto* positions = index_.UserActive(user);
  return positions ? static_cast<std::int64_t>(positions->size()) : 0;
}

std::int64_t FileSystem::MaxID() const {
  std::shared_lock lock(rw_);
  return index_.MaxID();
}

Error FileSystem::SaveFailure() const {
  std::lock_guard guard(saved_mu_);
  return failure_;
}

Error FileSystem::SaveFailureOf(std::int64_t id) const {
  // 0 stands for no change since loading; an unknown ID also stays at 0 and gives an empty error.
  // With duplicates the latest change decides: numbers 3 and 7 with saved_ at 6 count as not
  // saved.
  std::uint64_t last = 0;
  {
    std::shared_lock lock(rw_);
    for (std::size_t p = index_.First(id); p != detail::RecordIndex::kNone; p = index_.Next(p)) {
      last = std::max(last, changed_at_[p]);
    }
  }
  std::lock_guard guard(saved_mu_);
  if (last <= saved_) return {};
  // Not on disk yet: either its rewrite failed (failure_ says why) or it is still being written.
  return failure_ ? failure_ : Error("the change is not yet saved");
}

void FileSystem::Close() { std::lock_guard writer(write_mu_); }

bool FileSystem::persist(std::uint64_t change) {
  std::lock_guard writer(write_mu_);
  // Rewrites run one at a time; one that began after this change was made has already written
  // it, so a burst of changes costs one rewrite per waiting writer at most, not one per change.
  // A failed rewrite covers nothing: every change waiting behind it tries again itself.
  if (written_ >= change) return true;
  std::uint64_t covered;
  {
    std::shared_lock lock(rw_);
    blocks_.Refresh(envs_);
    // Read under the same lock as the refresh, so the number matches what the blocks were
    // refreshed from. If changes 5, 6 and 7 wait behind a rewrite, the first to get in covers 7,
    // and once it succeeds the other two return at once.
    covered = changes_;
  }
  blocks_.Pieces(pieces_);
  Error err = detail::ReplaceFile(*ops_, target_, pieces_, attributes_);
  if (!err) written_ = covered;
  recordOutcome(covered, err);
  return !err;
}

void FileSystem::recordOutcome(std::uint64_t covered, const Error& err) {
  std::lock_guard guard(saved_mu_);
  if (!err) {
    if (failure_) log::Info("state file written again", {{"path", target_}});
    saved_ = std::max(saved_, covered);
    failure_ = {};
    return;
  }
  // Logged when the fault appears or changes, not on every retry of the same one.
  if (!failure_ || failure_.text() != err.text()) {
    log::Error("problem writing state file", {{"path", target_}, {"err", err.text()}});
  }
  failure_ = err;
  // The retry thread also gets here, through persist; retrying_ is then true, so it never joins
  // itself. When the flag is false, the previous thread has released saved_mu_ for the last time,
  // so joining it with that lock held cannot deadlock.
  if (!retrying_) {
    retrying_ = true;
    if (retry_.joinable()) retry_.join();  // a finished earlier run
    retry_ = std::jthread([this](std::stop_token stop) { retryUntilSaved(stop); });
  }
}

void FileSystem::retryUntilSaved(std::stop_token stop) {
  auto wait = std::chrono::milliseconds(250);
  for (;;) {
    {
      std::unique_lock guard(saved_mu_);
      // The condition is always false, so the wait ends only by time-out or by a stop request; the
      // second test tells which.
      if (!retry_wake_.wait_for(guard, stop, wait, [] { return false; }) && stop.stop_requested()) {
        retrying_ = false;
        return;
      }
    }
    std::uint64_t target;
    {
      std::shared_lock lock(rw_);
      target = changes_;
    }
    const bool saved = persist(target);
    std::lock_guard guard(saved_mu_);
    // failure_ is checked as well because another thread's rewrite may have failed in the
    // meantime. It found retrying_ set and started no thread, so this one must go on.
    if (saved && saved_ >= target && !failure_) {
      retrying_ = false;
      return;
    }
    // The waits are 250, 500, 1000, 2000 and 4000 ms, then 5000, as 8000 is cut to the limit.
    wait = std::min(wait * 2, std::chrono::milliseconds(5000));
  }
}

Error CheckStateDirectory(const std::string& path, FileOps& ops) {
  const auto slash = path.rfind('/');
  // Used for the message only: "state.json" gives ".", "/state.json" gives "/" and
  // "/var/lib/state.json" gives "/var/lib".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  auto failed = [&](std::error_code ec) {
    return Error("state directory " + dir + " is not writable: " + ec.message());
  };
  // The probe is what every rewrite does first: create the temporary file beside the state file.
  const std::string probe = path + ".tmp";
  // A leftover file would make the O_EXCL open fail. The result is ignored, as there may be
  // nothing to remove.
  ops.Unlink(probe);
  int fd = -1;
  if (auto ec = ops.Open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, fd)) {
    return failed(ec);
  }
  std::error_code ec = ops.Write(fd, "[]\n");
  if (!ec) ec = ops.Sync(fd);
  const std::error_code closed = ops.Close(fd);
  if (!ec) ec = closed;
  ops.Unlink(probe);
  return ec ? failed(ec) : Error();
}

namespace {

// Makes an empty file hold an empty JSON array ("[]", no line feed); leaves any other file alone.
// Fails with "problem getting file info from file <name>, <reason>" when the file cannot be
// examined; a failed write of the two bytes is ignored (the load that follows reports it).
Error initializeEnvironmentDBFile(FileOps& ops, const File& file) {
  struct stat st {};
  if (auto ec = ops.FileStat(file.fd(), st)) {
    return Error("problem getting file info from file " + file.name() + ", " + ec.message());
  }
  if (st.st_size == 0) ops.WriteAt(file.fd(), "[]", 0);
  return {};
}

}  // namespace

Result<std::unique_ptr<FileSystem>> NewFileSystem(File file, std::shared_ptr<FileOps> ops) {
  if (Error err = initializeEnvironmentDBFile(*ops, file)) {
    return {nullptr, Error::Wrap("problem initialising db file, " + err.text(), err)};
  }
  const std::string loading = "problem loading repository from file " + file.name() + ", ";
  std::string text;
  if (auto ec = ops->ReadAll(file.fd(), text)) return {nullptr, Error(loading + ec.message())};
  auto read = domain::NewEnvironments(text);
  if (read.err) return {nullptr, Error::Wrap(loading + read.err.text(), read.err)};

  detail::FileAttributes attributes;
  struct stat st {};
  // The mask drops the file type, so 0100644 becomes 0644. If the stat fails, the default
  // attributes stay and loading goes on.
  if (!ops->FileStat(file.fd(), st)) {
    attributes = {static_cast<mode_t>(st.st_mode & 0777), st.st_uid, st.st_gid};
  }
  std::string target = ResolvedPath(file.name());
  return {std::unique_ptr<FileSystem>(new FileSystem(std::move(target), std::move(ops),
                                                     std::move(read.value), attributes)),
          {}};
}

Result<OpenedStore> FileSystemFromFile(const std::string& path, std::shared_ptr<FileOps> ops) {
  int fd = -1;
  if (auto ec = ops->Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666, fd)) {
    return {{}, Error("problem opening " + path + " " + ec.message())};
  }
  auto built = NewFileSystem(File(fd, path), std::move(ops));
  if (built.err) {
    return {{},
            Error::Wrap("problem creating file system environment store, " + built.err.text(),
                        built.err)};
  }
  std::shared_ptr<FileSystem> store = std::move(built.value);
  // A shared_ptr in the closure would keep the store alive for as long as the caller holds
  // `close`.
  std::weak_ptr<FileSystem> weak = store;
  return {{std::move(store),
           [weak] {
             if (auto alive = weak.lock()) alive->Close();
           }},
          {}};
}

}  // namespace tessivar::repository
