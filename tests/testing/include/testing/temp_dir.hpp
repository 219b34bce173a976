#pragma once

#include <filesystem>
#include <string>

namespace tessivar::testing {

// A fresh directory of its own under the system's temporary directory (mkdtemp: no two tests or
// processes share one), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory as a path prefix, with its trailing slash.
  std::string prefix() const { return path_.string() + "/"; }
  // The file's path inside the directory.
  std::string file(const std::string& relative) const { return (path_ / relative).string(); }
  // Writes a file (and the directories before it) inside the directory.
  void Write(const std::string& relative, const std::string& content) const;
  // The whole content of a file inside the directory, "" when there is none.
  std::string Read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tessivar::testing
