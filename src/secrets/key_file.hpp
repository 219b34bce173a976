#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tessivar::secrets {

// The portal's own secret: 32 random bytes. Environment secrets are derived from it, so whoever
// reads it can open every environment; it is never served, logged or written anywhere else.
struct Key {
  std::array<unsigned char, 32> bytes{};
};

// Where the key of a state file lives: beside it, "<state file>.key", so two portals whose state
// files share a directory still have keys of their own.
std::string KeyPathFor(std::string_view state_file);

// Reads the key at `path`, or makes one from the system's random source when there is no file yet:
// written whole to a private temporary file (mode 0600) and linked into place, so a crash leaves
// either no key or a whole one, and two starts at once end up with the same key. An existing file
// is refused (with a message that says why) when it is not a regular file owned by this user, when
// the group or others may read or write it, or when it does not hold exactly 32 bytes.
Result<Key> LoadOrCreateKey(const std::string& path);

}  // namespace tessivar::secrets
