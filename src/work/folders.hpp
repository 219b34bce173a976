#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "support/error.hpp"
#include "work/tree.hpp"

namespace tessivar::work {

// Whom a user's folder is given to: the user the environment's server runs as.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user of the notebook images (jovyan, uid 1000, group "users" 100); the editor image's user
// has uid 1000 too, and the NVIDIA image runs as root, which may write anywhere.
inline constexpr Owner kImageUser{1000, 100};

// One folder per user under the work root, mounted into each of the user's environments at the
// flavor's working directory, so files outlive every environment. The folder's name comes from the
// user name alone (FolderName): nothing a user name holds reaches another folder or leaves the root.
//
// Thread-safe. Prepare and Empty block on the file system and run in the poll task and on worker
// threads; SizeOf and TotalSize never do: a thread of their own measures folders when asked, and
// they answer from what it measured last.
class Folders {
 public:
  // Opens the work root, creating it (mode 0711: the folders' names cannot be listed) when missing.
  // `owner`: whom new folders are given to (mode 0700); none keeps the portal's own user, for
  // back ends whose environments run as that user. Refuses a root whose path holds ":" or ","
  // (mount specifications split on them). A portal that may not give folders away (neither root
  // nor CAP_CHOWN) keeps them as its own user and says why in OwnerWarning.
  static Result<std::unique_ptr<Folders>> Open(const std::string& root, std::optional<Owner> owner);
  ~Folders();
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  // Why folders stay the portal's own although an owner was asked for; empty when they do not.
  const std::string& OwnerWarning() const { return owner_warning_; }
  // The root as an absolute path with no links in it.
  const std::string& Root() const { return root_; }
  // The user's folder on this host (and, for a shared file system, on every node).
  std::string PathFor(std::string_view user) const;

  // Makes sure the user's folder exists, is a folder (not a link) and belongs to the owner; its path.
  Result<std::string> Prepare(std::string_view user);

  // Removes everything inside the user's folder; the folder stays. A missing folder is empty.
  Error Empty(std::string_view user);

  // The folder's size as last measured (nothing before the first measurement). A measurement older
  // than kUserFresh (or none) is asked for, to be ready for the next call.
  std::optional<TreeSize> SizeOf(std::string_view user);
  // The same for the whole root, refreshed every kTotalFresh at most.
  std::optional<TreeSize> TotalSize();

  static constexpr std::chrono::seconds kUserFresh{30};
  static constexpr std::chrono::minutes kTotalFresh{5};

 private:
  Folders(std::string root, int root_fd, std::optional<Owner> owner);
  std::shared_ptr<std::mutex> lockFor(const std::string& name);
  // key: a folder name, or "" for the whole root.
  std::optional<TreeSize> cached(const std::string& key, std::chrono::steady_clock::duration fresh);
  void measureLoop();

  const std::string root_;
  const int root_fd_;
  const std::optional<Owner> owner_;
  std::string owner_warning_;

  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;  // one per folder: Prepare/Empty

  struct Measured {
    TreeSize size;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex cache_mu_;
  std::condition_variable wake_;
  std::map<std::string, Measured, std::less<>> cache_;
  std::deque<std::string> pending_;
  std::set<std::string, std::less<>> queued_;
  bool stopping_ = false;
  std::thread measurer_;
};

}  // namespace tessivar::work
