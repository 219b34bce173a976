/*
 * Turns a request's query string and urlencoded body into lists of decoded names and values.
 * ParseForm drives the rest: ParseMediaType decides whether the body counts as a form, and
 * ParseQuery splits and decodes each source into its own Values. An error is returned beside
 * whatever could be parsed, so a caller that ignores it may be working with an incomplete form.
 */
#include "web/form.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/pct_string_view.hpp>

#include "http/text/headers.hpp"
#include "web/detail/headers.hpp"

namespace tessivar::web {
namespace {

// Malformed escapes are refused before decoding starts, so on false `out` is left as it was; on
// true its former content is replaced.
bool Unescape(std::string_view raw, std::string& out) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  pct->decode(opts, boost::urls::string_token::assign_to(out));
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The view points into the stored strings, so it must not be kept across a later Add, which can
// move them.
std::string_view Values::Get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return {};
}

// Tells a name given with an empty value from one not given at all, which Get answers alike.
bool Values::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
}

Error ParseQuery(std::string_view text, Values& out) {
  Error first;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The last piece has no "&" after it: npos + 1 would wrap to 0 and yield the same text again
    // without end.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name, value;
    // Without "=" the whole piece is the name and the value stays empty: "flag" gives ("flag",
    // "").
    if (!Unescape(piece.substr(0, eq), name) ||
        (eq != std::string_view::npos && !Unescape(piece.substr(eq + 1), value))) {
      // Keep reading: the well-formed pairs are still worth having, but the error stands.
      if (!first) first = Error("invalid URL escape in \"" + std::string(piece) + "\"");
      continue;
    }
    out.Add(std::move(name), std::move(value));
  }
  return first;
}

Result<std::string> ParseMediaType(std::string_view content_type) {
  content_type = Trim(content_type);
  if (content_type.empty()) return {"application/octet-stream", {}};
  const std::size_t semi = content_type.find(';');
  std::string_view type = Trim(content_type.substr(0, semi));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !http::text::IsToken(type.substr(0, slash)) ||
      !http::text::IsToken(type.substr(slash + 1))) {
    return {{}, Error("mime: expected token/token media type")};
  }
  std::string_view params = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi + 1);
  while (!Trim(params).empty()) {
    params = Trim(params);
    const std::size_t eq = params.find('=');
    if (eq == std::string_view::npos || !http::text::IsToken(Trim(params.substr(0, eq)))) {
      return {{}, Error("mime: invalid media parameter")};
    }
    params = Trim(params.substr(eq + 1));
    if (!params.empty() && params.front() == '"') {
      // A backslash takes the next character with it: in "a\"b" the index goes 1, 2, 4, 5 and
      // stops at the closing quote. A backslash at the very end steps past the text and counts as
      // unterminated.
      std::size_t i = 1;
      while (i < params.size() && params[i] != '"') i += params[i] == '\\' ? 2 : 1;
      if (i >= params.size()) return {{}, Error("mime: invalid media parameter")};
      params.remove_prefix(i + 1);
    } else {
      std::size_t i = 0;
      while (i < params.size() && http::text::IsTokenChar(params[i])) ++i;
      if (i == 0) return {{}, Error("mime: invalid media parameter")};
      params.remove_prefix(i);
    }
    params = Trim(params);
    if (params.empty()) break;
    if (params.front() != ';') return {{}, Error("mime: invalid media parameter")};
    // A final ";" with nothing after it is accepted, since the loop then finds no parameter left.
    params.remove_prefix(1);
  }
  std::string lower(type);
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return {std::move(lower), {}};
}

Error ParseForm(const http::Request& request, Form& out) {
  Error err;
  const std::string_view method = request.method;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    auto media = ParseMediaType(detail::HeaderOf(request, "Content-Type"));
    if (media.err) {
      err = media.err;
    } else if (media.value == "application/x-www-form-urlencoded") {
      if (request.body_too_large || request.body.size() > MaxFormBytes) {
        err = Error("http: POST too large");
      } else {
        err = ParseQuery(request.body, out.body);
      }
    }
  }
  const std::size_t q = request.target.find('?');
  if (q != std::string::npos) {
    // The query is read even after a body error, so its fields are there either way; when both
    // fail, the body's error is the one returned.
    Error query_err = ParseQuery(std::string_view(request.target).substr(q + 1), out.query);
    if (!err) err = query_err;
  }
  return err;
}

}  // namespace tessivar::web
