/*
 * Exercises per-user work folders on the real file system, from the encoding of a user name into
 * one path component up to preparing, measuring and emptying folders under a root. Links that lead
 * out of a folder are planted on purpose, and the tests check that what they point to is neither
 * counted nor deleted. Errors convert to true, so EXPECT_FALSE on a result means success.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "work/folder_name.hpp"
#include "work/folders.hpp"
#include "work/tree.hpp"

namespace tessivar::work {
namespace {

namespace fs = std::filesystem;

// Names are percent-encoded byte by byte behind "u-", so a two-byte letter such as Ü becomes
// %C3%9C. Since % itself turns into %25, "a/b" gives u-a%2Fb while the literal name "a%2Fb" gives
// u-a%252Fb.
TEST(FolderName, IsOneSafeComponentThatTellsUsersApart) {
  const struct {
    std::string user, folder;
  } cases[] = {
      {"anonymous", "u-anonymous"},
      {"alice@example.org", "u-alice@example.org"},
      {"..", "u-.."},  // behind the prefix, dots are plain characters
      {"../../etc", "u-..%2F..%2Fetc"},
      {"a/b", "u-a%2Fb"},
      {"a%2Fb", "u-a%252Fb"},  // the escape character is escaped too: no two names meet
      {"Ünï cödé\n", "u-%C3%9Cn%C3%AF%20c%C3%B6d%C3%A9%0A"},
      {"", "u-"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderName(c.user), c.folder) << c.user;

  // An x needs no escaping, so kMaxEncoded of them is the longest such name to keep the readable
  // form. One more switches to "h-" and 64 characters, 66 in all, whatever the input length. The
  // different prefix keeps hashed names apart from encoded ones.
  const std::string long_name(kMaxEncoded + 1, 'x');
  const std::string hashed = FolderName(long_name);
  EXPECT_EQ(hashed.size(), 2u + 64u);
  EXPECT_TRUE(hashed.starts_with("h-"));
  EXPECT_NE(hashed, FolderName(long_name + "y"));
  EXPECT_EQ(FolderName(std::string(kMaxEncoded, 'x')), "u-" + std::string(kMaxEncoded, 'x'));
}

// Gives -1 when the path is missing or not a directory; the caller closes the descriptor.
int OpenDir(const fs::path& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A folder with a file, a nested folder, and links that lead outside it (to a file and to a folder
// holding a large file), next to an "outside" tree that must stay untouched.
struct Tree {
  // Must stay the first member: inside and outside are initialised from it, in declaration order.
  testing::TempDir dir;
  fs::path inside = dir.path() / "inside";
  fs::path outside = dir.path() / "outside";
  Tree() {
    dir.Write("inside/notes.txt", std::string(10000, 'n'));
    dir.Write("inside/deep/er/data.bin", std::string(5000, 'd'));
    dir.Write("outside/big.bin", std::string(4'000'000, 'b'));
    dir.Write("outside/secret.txt", "secret");
    // The links come after the writes because Write creates the parent folders they are placed in.
    fs::create_symlink(outside, inside / "to-outside");
    fs::create_symlink(outside / "secret.txt", inside / "deep" / "secret-link");
    fs::create_directory_symlink(outside, inside / "deep" / "er" / "dir-link");
  }
};

TEST(Tree, MeasuresAndEmptiesWithoutFollowingLinksOut) {
  Tree t;
  const int fd = OpenDir(t.inside);
  ASSERT_GE(fd, 0);
  // The two files hold 10000 + 5000 = 15000 bytes, the lower bound below. The upper bound leaves
  // room for what folders and links take up, yet lies well under the 4,000,000 bytes of big.bin.
  const TreeSize size = MeasureTree(fd);
  EXPECT_TRUE(size.complete);
  EXPECT_EQ(size.entries, 7u);  // notes.txt, deep, er, data.bin and the three links
  EXPECT_GE(size.bytes, 15000u);
  EXPECT_LT(size.bytes, 1'000'000u) << "the 4 MB file outside was counted through a link";

  // Works on the descriptor already used for measuring, which stays the caller's to close. Only
  // the contents go; the folder itself remains.
  EXPECT_FALSE(EmptyTree(fd));
  close(fd);
  EXPECT_TRUE(fs::exists(t.inside));
  EXPECT_TRUE(fs::is_empty(t.inside));
  EXPECT_EQ(t.dir.Read("outside/secret.txt"), "secret");
  EXPECT_EQ(fs::file_size(t.outside / "big.bin"), 4'000'000u);
}

TEST(Folders, PrepareKeepsEveryUserInsideTheRoot) {
  testing::TempDir dir;
  auto opened = Folders::Open(dir.file("work"), std::nullopt);
  ASSERT_FALSE(opened.err) << opened.err.text();
  Folders& folders = *opened.value;
  EXPECT_EQ(folders.Root(), fs::canonical(dir.path() / "work").string());

  for (const std::string user : {"alice", "../../escaped", "a/b/c", "..", "/"}) {
    auto path = folders.Prepare(user);
    ASSERT_FALSE(path.err) << user << ": " << path.err.text();
    // Comparing the direct parent is stricter than looking for the root as a prefix: "a/b/c" must
    // not create nested folders either.
    EXPECT_EQ(fs::path(path.value).parent_path(), fs::path(folders.Root())) << user;
    EXPECT_TRUE(fs::is_directory(path.value)) << user;
    EXPECT_EQ(fs::status(path.value).permissions(), fs::perms::owner_all) << user;
  }
  // Five users must give exactly five entries, so no two share a folder and nothing else is left
  // in the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(folders.Root()), fs::directory_iterator()), 5);
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));

  // A folder's place taken by a link is refused, not followed.
  fs::create_directory_symlink(dir.path(), fs::path(folders.Root()) / FolderName("mallory"));
  // The link stands where mallory's folder would be and points at the directory that holds the
  // root. Had Empty followed it, "work" would be gone, which the last check rules out.
  EXPECT_TRUE(folders.Prepare("mallory").err);
  EXPECT_TRUE(folders.Empty("mallory"));
  EXPECT_TRUE(fs::exists(dir.path() / "work"));
}

TEST(Folders, EmptiesOneUserAndMeasuresOffTheCallersThread) {
  testing::TempDir dir;
  auto opened = Folders::Open(dir.file("work"), std::nullopt);
  ASSERT_FALSE(opened.err) << opened.err.text();
  Folders& folders = *opened.value;
  const std::string alice = folders.Prepare("alice").value;
  const std::string bob = folders.Prepare("bob").value;
  // The temporary stream is destroyed at the end of the statement, which flushes the bytes to disk
  // before anything is measured.
  std::ofstream(alice + "/a.txt") << std::string(20000, 'a');
  std::ofstream(bob + "/b.txt") << "bob's";

  // The first answer may come before any measurement; one is asked for and arrives.
  std::optional<TreeSize> size;
  // Polls at most 200 times with 20 ms between tries, about 4 seconds, and stops at the first
  // value.
  for (int i = 0; i < 200 && !(size = folders.SizeOf("alice")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(size);
  EXPECT_GE(size->bytes, 20000u);

  EXPECT_FALSE(folders.Empty("alice"));
  EXPECT_TRUE(fs::is_empty(alice));
  EXPECT_EQ(folders.SizeOf("alice")->bytes, 0u);  // known at once after emptying
  EXPECT_TRUE(fs::exists(fs::path(bob) / "b.txt"));
  EXPECT_FALSE(folders.Empty("nobody-yet"));  // a folder never made is empty
}

// Changing a folder's owner to another user takes root, hence the skip for ordinary runs.
TEST(Folders, GivesFoldersToTheImagesUser) {
  if (geteuid() != 0) GTEST_SKIP() << "giving folders away needs root";
  testing::TempDir dir;
  auto opened = Folders::Open(dir.file("work"), kImageUser);
  ASSERT_FALSE(opened.err) << opened.err.text();
  EXPECT_EQ(opened.value->OwnerWarning(), "");
  EXPECT_FALSE(fs::exists(dir.path() / "work" / ".tessivar-owner-probe"));
  auto path = opened.value->Prepare("alice");
  ASSERT_FALSE(path.err) << path.err.text();
  struct stat st {};
  ASSERT_EQ(stat(path.value.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kImageUser.uid);
  EXPECT_EQ(st.st_gid, kImageUser.gid);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality with
  // 0700 also shows that none of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Colon and comma act as separators in common mount syntax, so a root containing either is refused
// at opening, as is an empty path.
TEST(Folders, RefusesARootThatMountsCannotName) {
  testing::TempDir dir;
  EXPECT_TRUE(Folders::Open(dir.file("a:b"), std::nullopt).err);
  EXPECT_TRUE(Folders::Open(dir.file("a,b"), std::nullopt).err);
  EXPECT_TRUE(Folders::Open("", std::nullopt).err);
}

}  // namespace
}  // namespace tessivar::work
