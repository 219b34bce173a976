#pragma once

#include <string>
#include <string_view>

namespace tessivar::work {

// The name of a user's work folder inside the work root, derived from the user name alone.
//
// "u-" followed by the name with every byte outside A-Z a-z 0-9 . _ @ - written as "%XX"
// (upper-case hex), so "alice@example.org" gives "u-alice@example.org" and "../x/y" gives
// "u-..%2Fx%2Fy": the name is one path component (no "/", never "." or ".."), it reads back to the
// user name, and no two users share it. A name whose encoding would be longer than kMaxEncoded
// bytes gives "h-" followed by the SHA-256 of the user name in lower-case hex instead (file
// systems take 255 bytes per component). The two prefixes keep the kinds apart.
std::string FolderName(std::string_view user);

// Bytes of encoded text after "u-" beyond which the hashed form is used.
inline constexpr std::size_t kMaxEncoded = 200;

}  // namespace tessivar::work
