/*
 * Derives a folder name from a user name by escaping bytes, or by hashing when the escaped text
 * grows too long.
 */
#include "work/folder_name.hpp"

#include <openssl/sha.h>

namespace tessivar::work {
namespace {

bool Kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

}  // namespace

std::string FolderName(std::string_view user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded = "u-";
  for (unsigned char c : user) {
    if (Kept(c)) {
      encoded += static_cast<char>(c);
    } else {
      // "%" is itself not a kept byte, so "a%b" gives "u-a%25b" and cannot be mistaken for an
      // escape.
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  // The 2 is the "u-" prefix: 200 encoded bytes stay readable, 201 are hashed.
  if (encoded.size() - 2 <= kMaxEncoded) return encoded;

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(user.data()), user.size(), digest);
  static constexpr char kLower[] = "0123456789abcdef";
  std::string hashed = "h-";
  for (unsigned char b : digest) {
    hashed += kLower[b >> 4];
    hashed += kLower[b & 0xF];
  }
  return hashed;
}

}  // namespace tessivar::work
