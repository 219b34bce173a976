#include "repository/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "support/log.hpp"

namespace tessivar::repository {
namespace {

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

FileSystem::FileSystem(std::string target, std::shared_ptr<FileOps> ops, domain::Environments envs,
                       detail::FileAttributes attributes)
    : target_(std::move(target)), ops_(std::move(ops)), envs_(std::move(envs)),
      attributes_(attributes) {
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
  }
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
    for (std::size_t p = index_.First(env.ID); p != detail::RecordIndex::kNone; p = index_.Next(p)) {
      domain::Environment& stored = envs_[p];
      if (stored.Status == env.Status) continue;
      const bool was_active = stored.Active();
      stored.Status = env.Status;
      if (stored.Active() != was_active) index_.ActiveChanged(p, stored.User, stored.Active());
      blocks_.MarkDirty(p);
    }
    // The file is rewritten even when nothing matched or changed.
    change = ++changes_;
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

void FileSystem::Close() { std::lock_guard writer(write_mu_); }

void FileSystem::persist(std::uint64_t change) {
  std::lock_guard writer(write_mu_);
  // Rewrites run one at a time; one that began after this change was made has already written
  // it, so a burst of changes costs one rewrite per waiting writer at most, not one per change.
  if (written_ >= change) return;
  std::uint64_t covered;
  {
    std::shared_lock lock(rw_);
    blocks_.Refresh(envs_);
    covered = changes_;
  }
  blocks_.Pieces(pieces_);
  Error err = detail::ReplaceFile(*ops_, target_, pieces_, attributes_);
  written_ = covered;
  if (err) log::Error("problem writing state file", {{"path", target_}, {"err", err.text()}});
}

Error initializeEnvironmentDBFile(FileOps& ops, const File& file) {
  struct stat st {};
  if (auto ec = ops.FileStat(file.fd(), st)) {
    return Error("problem getting file info from file " + file.name() + ", " + ec.message());
  }
  if (st.st_size == 0) ops.WriteAt(file.fd(), "[]", 0);
  return {};
}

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
  std::weak_ptr<FileSystem> weak = store;
  return {{std::move(store),
           [weak] {
             if (auto alive = weak.lock()) alive->Close();
           }},
          {}};
}

}  // namespace tessivar::repository
