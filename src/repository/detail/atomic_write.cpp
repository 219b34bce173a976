#include "repository/detail/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tessivar::repository::detail {
namespace {

Error Failure(std::string_view step, const std::string& file, std::error_code ec) {
  std::string text(step);
  text.append(" ").append(file).append(": ").append(ec.message());
  return Error(std::move(text));
}

std::string Directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error ReplaceFile(FileOps& ops, const std::string& path, const std::vector<std::string_view>& pieces,
                  FileAttributes& attributes) {
  struct stat current {};
  if (!ops.Stat(path, current)) {
    attributes = {static_cast<mode_t>(current.st_mode & 0777), current.st_uid, current.st_gid};
  }

  // A fixed temporary name: leftovers of a crash are reused instead of piling up. Removing it
  // first and creating it exclusively (no symlink followed) means nobody else's file is written.
  const std::string temp = path + ".tmp";
  ops.Unlink(temp);
  int fd = -1;
  if (auto ec = ops.Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, fd)) {
    return Failure("create", temp, ec);
  }
  auto abandon = [&](std::string_view step, std::error_code ec) {
    ops.Close(fd);
    ops.Unlink(temp);
    return Failure(step, temp, ec);
  };
  for (std::string_view piece : pieces) {
    if (auto ec = ops.Write(fd, piece)) return abandon("write", ec);
  }
  // Owner before mode: changing the owner may clear mode bits. An owner that the process may not
  // give away (not root) is left as the process's own.
  if (attributes.uid != ::geteuid() || attributes.gid != ::getegid()) {
    ops.ChangeOwner(fd, attributes.uid, attributes.gid);
  }
  if (auto ec = ops.ChangeMode(fd, attributes.mode)) return abandon("chmod", ec);
  if (auto ec = ops.Sync(fd)) return abandon("sync", ec);
  // Some file systems (NFS) report failed writes only when the file is closed.
  if (auto ec = ops.Close(fd)) {
    ops.Unlink(temp);
    return Failure("close", temp, ec);
  }
  if (auto ec = ops.Rename(temp, path)) {
    ops.Unlink(temp);
    return Failure("rename", temp, ec);
  }

  const std::string dir = Directory(path);
  int dir_fd = -1;
  if (auto ec = ops.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, dir_fd)) {
    return Failure("open directory", dir, ec);
  }
  auto ec = ops.Sync(dir_fd);
  ops.Close(dir_fd);
  if (ec) return Failure("sync directory", dir, ec);
  return {};
}

}  // namespace tessivar::repository::detail
