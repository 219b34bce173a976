#include "http/relay/request_head.hpp"

#include "http/query.hpp"
#include "http/relay/connection_fields.hpp"
#include "http/text/headers.hpp"

namespace tessivar::http::relay {

namespace {

bool IsForwardingInfo(const HeadField& f) {
  if (f.id == bhttp::field::forwarded) return true;
  if (f.id != bhttp::field::unknown || f.name.size() < 15) return false;
  return text::EqualsIgnoreCase(f.name, "X-Forwarded-For") || text::EqualsIgnoreCase(f.name, "X-Forwarded-Host") ||
         text::EqualsIgnoreCase(f.name, "X-Forwarded-Proto");
}

// The client's own Authorization never reaches a target that gets the portal's in its place.
bool ReplacedAuthorization(const HeadField& f, std::string_view authorization) {
  return !authorization.empty() && f.id == bhttp::field::authorization;
}

// The path and query of a request target; an absolute-form target loses its scheme and authority.
std::string_view PathAndQuery(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const auto path = target.find_first_of("/?", scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

}  // namespace

void WriteRequestHead(std::string& out, const Head& request, std::string_view host, std::string_view port,
                      bool upgrade, const PortalCookies& portal, std::string_view authorization,
                      std::string_view cookie) {
  out.clear();
  out += request.method;
  out += ' ';
  const std::string_view target = PathAndQuery(request.target);
  const auto question = target.find('?');
  std::string cleaned;
  if (question != std::string_view::npos && CleanQuery(target.substr(question + 1), cleaned)) {
    out += target.substr(0, cleaned.empty() ? question : question + 1);
    out += cleaned;
  } else {
    out += target;
  }
  // A 1.0 client is relayed as 1.0, so the target answers in a form that client can read.
  out += request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  const ConnectionFields connection(request);
  bool has_host = false;
  bool trailers = false;
  bool chunked = false;
  bool cookie_sent = cookie.empty();
  std::string_view upgrade_value;
  for (const HeadField& f : request.fields) {
    if (f.id == bhttp::field::te) trailers = trailers || text::HasToken(f.value, "trailers");
    if (f.id == bhttp::field::upgrade) upgrade_value = f.value;
    if (connection.Drops(f) || IsForwardingInfo(f) || ReplacedAuthorization(f, authorization)) continue;
    if (f.id == bhttp::field::transfer_encoding) {
      chunked = true;
      continue;
    }
    if (f.id == bhttp::field::cookie && (!portal.empty() || !cookie.empty())) {
      // The relay's own pair goes into the first field only: one pair of that name reaches the target.
      AppendCookieFieldWithout(out, f.name, f.value, portal, cookie, !cookie_sent);
      cookie_sent = true;
      continue;
    }
    has_host = has_host || f.id == bhttp::field::host;
    AppendField(out, f.name, f.value);
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!has_host) {
    out += "Host: ";
    out += host;
    out += ':';
    out += port;
    out += "\r\n";
  }
  if (!authorization.empty()) AppendField(out, "Authorization", authorization);
  if (!cookie_sent) AppendField(out, "Cookie", cookie);
  if (trailers) out += "TE: trailers\r\n";
  if (upgrade) {
    out += "Connection: Upgrade\r\n";
    AppendField(out, "Upgrade", upgrade_value);
  }
  out += "\r\n";
}

}  // namespace tessivar::http::relay
