/*
 * Checks that a refresh copies the presence of two names, lock and status, into process-wide
 * flags. The flags are globals that outlive a test, so each test refreshes from its own temporary
 * directory before it reads them, and a flag keeps its last value until the next refresh.
 */
#include "app/markers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process/flags.hpp"
#include "testing/temp_dir.hpp"

namespace tessivar::app {
namespace {

TEST(Markers, MirrorTheFilesAtEachRefresh) {
  testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  const std::string prefix = temp.prefix();
  RefreshMarkers(prefix);
  EXPECT_EQ(process::GLOBAL_LOCK.load(), 0);
  EXPECT_EQ(process::GLOBAL_STATUS.load(), 0);

  std::ofstream(dir / "lock") << "contents are never read";
  std::filesystem::create_directory(dir / "status");  // any name counts, a directory too
  RefreshMarkers(prefix);
  EXPECT_EQ(process::GLOBAL_LOCK.load(), 1);
  EXPECT_EQ(process::GLOBAL_STATUS.load(), 1);

  std::filesystem::remove(dir / "lock");
  RefreshMarkers(prefix);
  EXPECT_EQ(process::GLOBAL_LOCK.load(), 0);
  EXPECT_EQ(process::GLOBAL_STATUS.load(), 1);

  // The prefix is used as written: without the slash the names are beside the directory.
  RefreshMarkers(dir.string());
  // The status directory still exists here; the missing slash alone moves the lookup to a sibling
  // name, which clears the flag set above.
  EXPECT_EQ(process::GLOBAL_STATUS.load(), 0);
}

TEST(Markers, AnUnreadableDirectoryCountsAsAbsent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  std::ofstream(dir / "lock") << "";
  ::chmod(dir.c_str(), 0);
  // Mode 0 denies the lookup inside the directory, so lock exists but cannot be seen.
  RefreshMarkers(dir.string() + "/");
  EXPECT_EQ(process::GLOBAL_LOCK.load(), 0);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace
}  // namespace tessivar::app
