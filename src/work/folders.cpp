/*
 * Creates, hands over, empties and measures the users' folders, reaching each one by name relative
 * to the root's open descriptor. Prepare, Empty and the measuring of a single folder take that
 * folder's lock, so they exclude each other per user. Size queries read the cache and queue a key
 * when its entry is missing or old; the measuring thread takes keys from the queue, walks the tree
 * and stores the result. The cache, the queue and the stop flag share cache_mu_, which is never
 * held while waiting for a folder's lock.
 */
#include "work/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "work/folder_name.hpp"

namespace tessivar::work {
namespace {

int OpenFolder(int dir, const std::string& name) {
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Gives the open folder to `owner` unless it is theirs already.
Error GiveTo(int fd, const Owner& owner) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return SystemError("problem reading work folder", errno);
  // Returning early lets a portal without the right to change owners still use folders that
  // already belong to the owner.
  if (st.st_uid == owner.uid && st.st_gid == owner.gid) return {};
  if (fchown(fd, owner.uid, owner.gid) != 0) return SystemError("problem giving work folder to its user", errno);
  return {};
}

// The portal must be allowed to give folders away (root, or CAP_CHOWN): found out at start-up on a
// folder of its own rather than at the first launch.
Error CheckCanGive(int root_fd, const Owner& owner) {
  const std::string probe = ".tessivar-owner-probe";
  // A probe left by an interrupted run would make mkdirat fail with EEXIST; the result is ignored
  // because usually there is none.
  unlinkat(root_fd, probe.c_str(), AT_REMOVEDIR);
  if (mkdirat(root_fd, probe.c_str(), 0700) != 0) return SystemError("problem writing in the work root", errno);
  const int fd = OpenFolder(root_fd, probe);
  Error err = fd < 0 ? SystemError("problem opening a folder in the work root", errno) : GiveTo(fd, owner);
  if (fd >= 0) close(fd);
  unlinkat(root_fd, probe.c_str(), AT_REMOVEDIR);
  if (err) {
    return Error(err.text() + " (uid " + std::to_string(owner.uid) + ", gid " + std::to_string(owner.gid) +
                 "): run the portal as root or with the CAP_CHOWN, CAP_FOWNER and CAP_DAC_OVERRIDE capabilities");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Folders>> Folders::Open(const std::string& root, std::optional<Owner> owner) {
  if (root.empty()) return {nullptr, Error("problem opening work root: no path given")};
  std::error_code ec;
  // True means the directory was newly made, so the mode of an existing root is left as it is.
  if (std::filesystem::create_directories(root, ec)) {
    std::filesystem::permissions(root, std::filesystem::perms(0711), ec);
  }
  if (ec) return {nullptr, Error("problem creating work root \"" + root + "\": " + ec.message())};
  char resolved[PATH_MAX];
  // Links are resolved before the check for ":" and ",", so it judges the path that PathFor and
  // Prepare later give out.
  if (realpath(root.c_str(), resolved) == nullptr) return {nullptr, SystemError("problem opening work root \"" + root + "\"", errno)};
  const std::string absolute = resolved;
  if (absolute.find_first_of(":,") != std::string::npos) {
    return {nullptr, Error("work root \"" + absolute + "\" holds \":\" or \",\", which mount specifications cannot carry")};
  }
  const int fd = open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {nullptr, SystemError("problem opening work root \"" + absolute + "\"", errno)};
  // Without the right to give folders away, they stay the portal's: environments whose server runs
  // as the portal's user (or as root) still use them, others cannot write there.
  Error cannot_give = owner ? CheckCanGive(fd, *owner) : Error();
  // The new object takes over fd and closes it in its destructor.
  std::unique_ptr<Folders> folders(new Folders(absolute, fd, cannot_give ? std::nullopt : owner));
  // The measuring thread is running by now, but measureLoop does not touch this field.
  folders->owner_warning_ = cannot_give.text();
  return {std::move(folders), {}};
}

// measurer_ is declared last in the class, so the mutexes, the queue and the flag exist before the
// thread starts using them.
Folders::Folders(std::string root, int root_fd, std::optional<Owner> owner)
    : root_(std::move(root)), root_fd_(root_fd), owner_(owner), measurer_([this] { measureLoop(); }) {}

Folders::~Folders() {
  {
    // Set under the mutex, or the thread could test the flag, miss the notification and sleep on
    // while join waits.
    std::lock_guard lock(cache_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A measurement under way is finished first; the root descriptor may be closed after that, since
  // measureLoop reads through it.
  measurer_.join();
  close(root_fd_);
}

std::string Folders::PathFor(std::string_view user) const { return root_ + "/" + FolderName(user); }

// Entries are never erased, so callers with the same name get the same mutex. The folder's mutex
// is locked after locks_mu_ is released, so a long emptying holds up no other user.
std::shared_ptr<std::mutex> Folders::lockFor(const std::string& name) {
  std::lock_guard guard(locks_mu_);
  auto& lock = locks_[name];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

Result<std::string> Folders::Prepare(std::string_view user) {
  const std::string name = FolderName(user);
  const auto lock = lockFor(name);
  std::lock_guard guard(*lock);  // an emptying under way ends first
  int fd = OpenFolder(root_fd_, name);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means another process made it in between; opening it again below still refuses a link
    // or a plain file.
    if (mkdirat(root_fd_, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return {{}, SystemError("problem creating work folder \"" + name + "\"", errno)};
    }
    fd = OpenFolder(root_fd_, name);
  }
  if (fd < 0) return {{}, SystemError("problem opening work folder \"" + name + "\"", errno)};
  Error err = owner_ ? GiveTo(fd, *owner_) : Error();
  close(fd);
  if (err) return {{}, err};
  return {root_ + "/" + name, {}};
}

Error Folders::Empty(std::string_view user) {
  const std::string name = FolderName(user);
  const auto lock = lockFor(name);
  std::lock_guard guard(*lock);
  const int fd = OpenFolder(root_fd_, name);
  Error err;
  if (fd >= 0) {
    err = EmptyTree(fd);
  } else if (errno != ENOENT) {
    err = SystemError("problem opening work folder \"" + name + "\"", errno);
  }
  // Measured after a failure too, so the start page shows what is left at once; a missing folder
  // counts as empty.
  const TreeSize left = fd >= 0 ? MeasureTree(fd) : TreeSize{};
  if (fd >= 0) close(fd);
  std::lock_guard cache(cache_mu_);
  cache_[name] = {left, std::chrono::steady_clock::now()};
  cache_.erase("");  // the total changed too
  return err;
}

std::optional<TreeSize> Folders::SizeOf(std::string_view user) { return cached(FolderName(user), kUserFresh); }

// The empty key cannot clash with a user's, as folder names start with "u-" or "h-".
std::optional<TreeSize> Folders::TotalSize() { return cached("", kTotalFresh); }

std::optional<TreeSize> Folders::cached(const std::string& key, std::chrono::steady_clock::duration fresh) {
  std::optional<TreeSize> out;
  bool ask = true;
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // An old size is still returned: one measured 40 seconds ago answers this call, while
      // passing the 30 second limit queues a new measurement.
      out = it->second.size;
      ask = std::chrono::steady_clock::now() - it->second.at >= fresh;
    }
    // A key stays in queued_ until its result is stored, so repeated requests for a folder queue
    // one measurement.
    if (ask && queued_.insert(key).second) pending_.push_back(key);
  }
  if (ask) wake_.notify_one();
  return out;
}

void Folders::measureLoop() {
  for (;;) {
    std::string key;
    {
      std::unique_lock lock(cache_mu_);
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // Keys still pending at shutdown are dropped.
      if (stopping_) return;
      key = std::move(pending_.front());
      pending_.pop_front();
    }
    TreeSize size;
    if (key.empty()) {
      size = MeasureTree(root_fd_);
    } else {
      // Measured under the folder's lock: never half-way through an emptying.
      const auto folder_lock = lockFor(key);
      std::lock_guard guard(*folder_lock);
      const int fd = OpenFolder(root_fd_, key);
      if (fd >= 0) {
        size = MeasureTree(fd);
        close(fd);
      } else if (errno != ENOENT) {
        // Stored as incomplete like any other result, so the next try waits until the entry is
        // old.
        size.complete = false;
      }
    }
    std::lock_guard lock(cache_mu_);
    // Storing the result and releasing the key happen under one lock, so no request in between
    // queues the folder again.
    cache_[key] = {size, std::chrono::steady_clock::now()};
    queued_.erase(key);
  }
}

}  // namespace tessivar::work
