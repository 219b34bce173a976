#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "domain/environment.hpp"
#include "repository/file_ops.hpp"
#include "testing/environment.hpp"
#include "testing/temp_dir.hpp"

namespace tessivar::repository::testing {

// A fresh directory for one test's state file, removed with everything in it afterwards.
class StateDir : public ::testing::Test {
 protected:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // What the file must hold after a change: the list's JSON form and one line feed.
  static std::string Document(const domain::Environments& envs) { return domain::ToJSON(envs) + "\n"; }

  // Names of the files in the directory other than the state file (temporary leftovers).
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().string() != path_) out.push_back(entry.path().filename().string());
    }
    return out;
  }

  tessivar::testing::TempDir temp_;
  const std::filesystem::path& dir_ = temp_.path();
  std::string path_ = temp_.file("tessivar.db.json");
};

// The real calls without the flush to disk, for tests that make hundreds of changes and are not
// about durability.
struct NoSyncFileOps : SystemFileOps {
  std::error_code Sync(int) override { return {}; }
};

// The tests' record with an expiry at a fixed offset (+01:00), so that every write and reload of
// the state file also checks that a time keeps its offset.
inline domain::Environment Env(std::int64_t id, std::string user, domain::Status status) {
  domain::Environment e = tessivar::testing::Env(id, std::move(user), status);
  EXPECT_TRUE(ParseRFC3339("2024-03-05T06:22:26.5+01:00", e.Expiry));
  return e;
}

}  // namespace tessivar::repository::testing
