/*
 * Creates, fills, reads and finally deletes a scratch directory whose path is fixed once the
 * constructor returns.
 */
#include "testing/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessivar::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessivar-test-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, which is why it needs a writable string and
  // why pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code the filesystem calls report failure instead of throwing, which a destructor
  // must not do.
  std::error_code ignored;
  // A test may leave a directory without permissions behind; give them back before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::create_directories((path_ / relative).parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // Write returns.
  std::ofstream(path_ / relative, std::ios::binary | std::ios::trunc) << content;
}

std::string TempDir::Read(const std::string& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tessivar::testing
