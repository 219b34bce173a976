// The Cookie field as a browser (or an attacker) sends it. A cookie that is found holds only bytes
// of the cookie alphabet, and what the portal sets reads back as the value it meant to set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/cookie.hpp"
#include "check.hpp"

using namespace tessivar;

namespace {

// Printable ASCII without the bytes that end or quote a cookie. Blanks and commas are allowed
// inside a quoted value.
bool CookieByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view field(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"user", "msg", "token"}) {
    if (auto value = auth::FindCookie(field, name)) {
      for (unsigned char c : *value) FUZZ_CHECK(CookieByte(c));
    }
  }

  // Setting any text as "msg" and reading it back gives that text without the dropped bytes.
  const std::string set = auth::SetCookieValue("msg", field);
  FUZZ_CHECK(set.rfind("msg=", 0) == 0);
  auto back = auth::FindCookie(set, "msg");
  FUZZ_CHECK(back.has_value());
  std::string kept;
  for (unsigned char c : field) {
    if (CookieByte(c)) kept.push_back(static_cast<char>(c));
  }
  FUZZ_CHECK(*back == kept);
  return 0;
}
