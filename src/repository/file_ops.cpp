/*
 * Wraps the POSIX file calls so that each reports its outcome as an error_code rather than through
 * errno. Opening, reading and writing loop here, because a signal can interrupt them and a
 * transfer can stop short. Nothing is kept between calls: the caller holds the descriptor and
 * closes it.
 */
#include "repository/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessivar::repository {
namespace {

std::error_code LastError() { return {errno, std::system_category()}; }

// Takes the call's result directly, so that nothing runs in between and overwrites errno.
std::error_code Check(int rc) { return rc == 0 ? std::error_code{} : LastError(); }

}  // namespace

std::error_code SystemFileOps::Open(const std::string& path, int flags, mode_t mode, int& fd) {
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? LastError() : std::error_code{};
}

std::error_code SystemFileOps::Stat(const std::string& path, struct stat& out) {
  return Check(::stat(path.c_str(), &out));
}

std::error_code SystemFileOps::FileStat(int fd, struct stat& out) { return Check(::fstat(fd, &out)); }

std::error_code SystemFileOps::ReadAll(int fd, std::string& out) {
  // Sized from the file's length up front (plus one byte to see the end in the same pass), so a
  // large state file is read in a few calls without regrowing the buffer.
  struct stat st {};
  std::size_t size = 1 << 16;
  // A failed fstat is not reported: the 65536 bytes stay and the loop grows them as needed. A file
  // of 65536 bytes gets 65537, so one byte is left for the read that returns 0.
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= size) {
    size = static_cast<std::size_t>(st.st_size) + 1;
  }
  out.resize(size);
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow first: a request for 0 bytes would return 0 and pass for the end of
    // the file.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return LastError();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return {};
}

std::error_code SystemFileOps::Write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code SystemFileOps::WriteAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // pwrite does not move the file position, so the offset follows by hand: 10 bytes at 0 with 4
    // written continue as 6 bytes at 4.
    offset += n;
  }
  return {};
}

std::error_code SystemFileOps::Sync(int fd) { return Check(::fsync(fd)); }

std::error_code SystemFileOps::ChangeMode(int fd, mode_t mode) { return Check(::fchmod(fd, mode)); }

std::error_code SystemFileOps::ChangeOwner(int fd, uid_t uid, gid_t gid) {
  return Check(::fchown(fd, uid, gid));
}

std::error_code SystemFileOps::Close(int fd) {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  return Check(::close(fd));
}

std::error_code SystemFileOps::Rename(const std::string& from, const std::string& to) {
  return Check(::rename(from.c_str(), to.c_str()));
}

std::error_code SystemFileOps::Unlink(const std::string& path) { return Check(::unlink(path.c_str())); }

std::shared_ptr<FileOps> NewSystemFileOps() { return std::make_shared<SystemFileOps>(); }

}  // namespace tessivar::repository
