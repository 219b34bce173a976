// What a browser hands the SAML sign-in before any signature is checked: the session token
// (a compact JWT) and base64 texts as the bindings carry SAMLResponse. Nothing but a token this
// service signed verifies; a base64 text that decodes has exactly one spelling, so re-encoding the
// bytes gives it back (line breaks and blanks aside).
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/saml/jwt.hpp"
#include "check.hpp"

using namespace tessivar::auth::saml;

namespace {

const KeyPair& Key() {
  static const KeyPair* key = [] {
    auto* k = new KeyPair();
    k->private_key.reset(EVP_RSA_gen(2048));
    FUZZ_CHECK(k->private_key != nullptr);
    return k;
  }();
  return *key;
}

constexpr std::int64_t kNow = 1'700'000'000;

void Rejected(std::string_view token) {
  FUZZ_CHECK(VerifyRS256(token, Key(), "portal", "portal", kNow).err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string bytes;
  if (DecodeBase64URL(input, bytes)) FUZZ_CHECK(Base64URL(bytes) == input);
  if (DecodeBase64(input, bytes)) {
    std::string compact;
    for (char c : input) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
    }
    FUZZ_CHECK(Base64(bytes) == compact);
  }

  // The input as a whole token, and as the header and as the claims of one with a stray
  // signature, so the JSON and the algorithm check see it too.
  Rejected(input);
  Rejected(Base64URL(input) + ".e30." + Base64URL("not a signature"));
  Rejected(Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(input) + "." + Base64URL(input));
  return 0;
}
