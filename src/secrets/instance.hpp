#pragma once

#include <string>
#include <string_view>

namespace tessivar::secrets {

// The default instance label of a portal: the first 12 hex digits of the SHA-256 of its state
// file's absolute path (symbolic links resolved where the path exists). Two portals with two state
// files get two labels; the same portal restarted gets the same one.
std::string DefaultInstance(std::string_view state_file);

}  // namespace tessivar::secrets
