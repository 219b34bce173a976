#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "repository/file_ops.hpp"
#include "support/error.hpp"

namespace tessivar::repository::detail {

// Permission bits and owner that a replaced file keeps.
struct FileAttributes {
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Replaces the content of `path` with the concatenation of `pieces` so that `path` names either
// the old or the new complete content at every moment, whatever fails: the bytes go to
// "<path>.tmp" in the same directory, are flushed to disk, and the temporary file is renamed over
// `path`; then the directory is flushed so the rename itself survives a power cut. The new file
// takes the permission bits and, where the process may set it, the owner of the file it replaces;
// `attributes` holds the last ones seen and is refreshed from `path` on every call.
// On failure the temporary file is removed and the error names the step, the file and the reason.
Error ReplaceFile(FileOps& ops, const std::string& path, const std::vector<std::string_view>& pieces,
                  FileAttributes& attributes);

}  // namespace tessivar::repository::detail
