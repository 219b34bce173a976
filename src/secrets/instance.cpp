#include "secrets/instance.hpp"

#include <filesystem>
#include <system_error>

#include <openssl/sha.h>

namespace tessivar::secrets {

std::string DefaultInstance(std::string_view state_file) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(state_file), ec);
  if (ec) {
    path = std::filesystem::path(state_file);  // no working directory: the text as given
  } else {
    // A relative path, or one through a symbolic link, names the same file as its resolved form.
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) path = std::move(resolved);
  }
  const std::string text = path.string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace tessivar::secrets
