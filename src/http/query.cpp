#include "http/query.hpp"

namespace tessivar::http {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A parameter parses when it has no ';' and every '%' starts a two-digit escape.
bool Parses(std::string_view param) {
  for (std::size_t i = 0; i < param.size(); ++i) {
    if (param[i] == ';') return false;
    if (param[i] == '%') {
      if (i + 2 >= param.size()) return false;
      if (!IsHex(param[i + 1]) || !IsHex(param[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

}  // namespace

bool CleanQuery(std::string_view query, std::string& out) {
  // One pass over the bytes decides the common case without copying anything.
  if (Parses(query)) return false;
  out.clear();
  while (true) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!param.empty() && Parses(param)) {
      if (!out.empty()) out += '&';
      out += param;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace tessivar::http
