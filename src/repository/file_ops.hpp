#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tessivar::repository {

// The file system calls the state file store makes. They sit behind this seam so that tests can
// fail any step of a rewrite (or cut a write short) and benchmarks can leave out the flush to disk.
// Every call returns an empty error_code on success or the system's error (system_category).
class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual std::error_code Open(const std::string& path, int flags, mode_t mode, int& fd) = 0;
  virtual std::error_code Stat(const std::string& path, struct stat& out) = 0;
  virtual std::error_code FileStat(int fd, struct stat& out) = 0;
  // The whole content from offset 0, whatever the file position.
  virtual std::error_code ReadAll(int fd, std::string& out) = 0;
  // All of `bytes` at the file position; a short write is continued, an error ends it.
  virtual std::error_code Write(int fd, std::string_view bytes) = 0;
  // All of `bytes` at `offset`, leaving the file position alone.
  virtual std::error_code WriteAt(int fd, std::string_view bytes, off_t offset) = 0;
  // Flushes the file's data and metadata (or a directory's entries) to the disk.
  virtual std::error_code Sync(int fd) = 0;
  virtual std::error_code ChangeMode(int fd, mode_t mode) = 0;
  virtual std::error_code ChangeOwner(int fd, uid_t uid, gid_t gid) = 0;
  virtual std::error_code Close(int fd) = 0;
  virtual std::error_code Rename(const std::string& from, const std::string& to) = 0;
  virtual std::error_code Unlink(const std::string& path) = 0;
};

// The real calls. Not final: tests and benchmarks wrap single steps of it.
class SystemFileOps : public FileOps {
 public:
  std::error_code Open(const std::string& path, int flags, mode_t mode, int& fd) override;
  std::error_code Stat(const std::string& path, struct stat& out) override;
  std::error_code FileStat(int fd, struct stat& out) override;
  std::error_code ReadAll(int fd, std::string& out) override;
  std::error_code Write(int fd, std::string_view bytes) override;
  std::error_code WriteAt(int fd, std::string_view bytes, off_t offset) override;
  std::error_code Sync(int fd) override;
  std::error_code ChangeMode(int fd, mode_t mode) override;
  std::error_code ChangeOwner(int fd, uid_t uid, gid_t gid) override;
  std::error_code Close(int fd) override;
  std::error_code Rename(const std::string& from, const std::string& to) override;
  std::error_code Unlink(const std::string& path) override;
};

std::shared_ptr<FileOps> NewSystemFileOps();

}  // namespace tessivar::repository
