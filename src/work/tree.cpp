#include "work/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::work {
namespace {

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN on file systems that do not say
};

// The names in the folder. Read through a duplicate, rewound first (it shares the offset), so the
// caller's descriptor stays usable; the listing is taken whole before anything is changed.
bool ReadEntries(int dir, std::vector<Entry>& out, int& err) {
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return err = errno, false;
  DIR* d = fdopendir(copy);
  if (!d) {
    err = errno;
    close(copy);
    return false;
  }
  rewinddir(d);
  errno = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back({e->d_name, e->d_type});
    errno = 0;
  }
  err = errno;
  closedir(d);
  return err == 0;
}

// A folder below `dir`, never through a link; -1 with errno when it is none (ENOTDIR, ELOOP).
int OpenFolder(int dir, const std::string& name) {
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class Measure {
 public:
  TreeSize size;
  void walk(int dir, int depth) {
    std::vector<Entry> entries;
    int err = 0;
    if (!ReadEntries(dir, entries, err)) size.complete = false;
    for (const Entry& entry : entries) {
      struct stat st {};
      if (fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) size.complete = false;  // gone meanwhile: nothing to count
        continue;
      }
      ++size.entries;
      if (st.st_nlink <= 1 || S_ISDIR(st.st_mode) || seen_.insert({st.st_dev, st.st_ino}).second) {
        size.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512u;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (depth + 1 >= kMaxDepth) {
        size.complete = false;
        continue;
      }
      const int sub = OpenFolder(dir, entry.name);
      if (sub < 0) {
        if (errno != ENOENT) size.complete = false;
        continue;
      }
      walk(sub, depth + 1);
      close(sub);
    }
  }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
};

Error Empty(int dir, int depth) {
  std::vector<Entry> entries;
  int err = 0;
  Error first;
  if (!ReadEntries(dir, entries, err)) first = SystemError("problem listing a folder", err);
  for (const Entry& entry : entries) {
    bool folder = entry.type == DT_DIR;
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      folder = fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) {
      if (depth + 1 >= kMaxDepth) {
        if (!first) first = Error("problem removing \"" + entry.name + "\": folders nested deeper than " +
                                  std::to_string(kMaxDepth));
        continue;
      }
      const int sub = OpenFolder(dir, entry.name);
      if (sub >= 0) {
        Error inner = Empty(sub, depth + 1);
        close(sub);
        if (inner && !first) first = inner;
        if (unlinkat(dir, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
          first = SystemError("problem removing folder \"" + entry.name + "\"", errno);
        }
        continue;
      }
      if (errno == ENOENT) continue;
      if (errno != ENOTDIR && errno != ELOOP) {
        if (!first) first = SystemError("problem opening folder \"" + entry.name + "\"", errno);
        continue;
      }
      // Swapped for a file or a link since the listing: removed as what it is now, below.
    }
    if (unlinkat(dir, entry.name.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = SystemError("problem removing \"" + entry.name + "\"", errno);
    }
  }
  return first;
}

}  // namespace

TreeSize MeasureTree(int dir) {
  Measure measure;
  measure.walk(dir, 0);
  return measure.size;
}

Error EmptyTree(int dir) { return Empty(dir, 0); }

}  // namespace tessivar::work
