#include "app/markers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/build_stamps.hpp"

namespace tessivar::app {
namespace {

TEST(Markers, MirrorTheFilesAtEachRefresh) {
  auto dir = std::filesystem::temp_directory_path() / ("markers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string prefix = dir.string() + "/";
  RefreshMarkers(prefix);
  EXPECT_EQ(GLOBAL_LOCK.load(), 0);
  EXPECT_EQ(GLOBAL_STATUS.load(), 0);

  std::ofstream(dir / "lock") << "contents are never read";
  std::filesystem::create_directory(dir / "status");  // any name counts, a directory too
  RefreshMarkers(prefix);
  EXPECT_EQ(GLOBAL_LOCK.load(), 1);
  EXPECT_EQ(GLOBAL_STATUS.load(), 1);

  std::filesystem::remove(dir / "lock");
  RefreshMarkers(prefix);
  EXPECT_EQ(GLOBAL_LOCK.load(), 0);
  EXPECT_EQ(GLOBAL_STATUS.load(), 1);

  // The prefix is used as written: without the slash the names are beside the directory.
  RefreshMarkers(dir.string());
  EXPECT_EQ(GLOBAL_STATUS.load(), 0);
  std::filesystem::remove_all(dir);
}

TEST(Markers, AnUnreadableDirectoryCountsAsAbsent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  auto dir = std::filesystem::temp_directory_path() / ("markers-x-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "lock") << "";
  ::chmod(dir.c_str(), 0);
  RefreshMarkers(dir.string() + "/");
  EXPECT_EQ(GLOBAL_LOCK.load(), 0);
  ::chmod(dir.c_str(), 0700);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessivar::app
