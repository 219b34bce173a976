/*
 * Answers requests for files and directories below one root. Serve builds a path from the target's
 * segments after the URL prefix, resolves it and checks that it lies inside the root, then
 * redirects to the preferred spelling, lists a directory or describes a file body by path, offset
 * and length. Conditional headers are judged before Range, so an unchanged file is answered
 * without looking at the range. Failed system calls on the way to the file become statuses through
 * FailureFor. Serve is const and keeps nothing between requests.
 */
#include "web/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "http/responses.hpp"
#include "http/text/date.hpp"
#include "http/text/sniff.hpp"
#include "web/detail/headers.hpp"

namespace tessivar::web {
namespace {

struct Extension {
  std::string_view ext;
  std::string_view type;
};

// Extensions are written in lower case with their dot, because ContentTypeByExtension lowers the
// name's extension and compares it whole.
constexpr Extension kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

http::Response Text(int status, std::string_view text) {
  http::Response r = http::Status(status);
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.body = std::string(text);
  return r;
}

http::Response NotFound() { return Text(404, "404 page not found\n"); }

// Names that cannot lead to a file, such as a loop of links or one too long, count as absent.
// Other errors, such as running out of descriptors, are the server's own trouble and give 500.
http::Response FailureFor(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return NotFound();
  if (err == EACCES || err == EPERM) return Text(403, "403 Forbidden\n");
  return Text(500, "500 Internal Server Error\n");
}

// The tag is the modification time in nanoseconds and the size, both in hex, so a size of 255 ends
// it in "-ff". The quotes are part of the string, because NoneMatchHits and the If-Range check
// compare with them included.
std::string ETagOf(const struct stat& st) {
  char buf[64];
  const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(ns),
                static_cast<unsigned long long>(st.st_size));
  return buf;
}

// Whether an If-None-Match list names the tag (weak comparison, as the header asks for).
bool NoneMatchHits(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    while (!list.empty() && (list.front() == ' ' || list.front() == ',' || list.front() == '\t')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') return true;
    // Dropping the weak mark makes W/"a-1" match "a-1". Anything unquoted after it ends the search
    // as no match, so a malformed list gets the full answer.
    if (list.starts_with("W/")) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    const std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == etag) return true;
    list.remove_prefix(close + 1);
  }
  return false;
}

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be used up, so "12x" fails instead of reading as 12.
  return ec == std::errc() && end == s.data() + s.size();
}

// A range bound: digits only; one too large for 64 bits stands for "beyond any file".
bool ParseBound(std::string_view s, std::uint64_t& out) {
  if (ParseNumber(s, out)) return true;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // As a range's start this is past the file and refused; as an end or a suffix length ParseRange
  // cuts it down to the file.
  out = UINT64_MAX;
  return true;
}

// When ParseRange returns One, the length is at least 1 and the range ends within the file, so the
// last byte's position, offset + length - 1, cannot wrap.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// Serve turns these into 200 with the full file, 206 with the part, and 416. The range is filled
// in for One alone.
enum class RangeVerdict { Whole, One, Unsatisfiable };

// Reads "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges are answered with the whole file,
// which the protocol allows.
RangeVerdict ParseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  if (!header.starts_with("bytes=")) return RangeVerdict::Unsatisfiable;
  std::string_view spec = header.substr(6);
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return RangeVerdict::Whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::Unsatisfiable;
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  std::uint64_t a = 0, b = 0;
  // The last n bytes: of 1000 bytes, "-200" gives offset 800 and length 200, and "-5000" the whole
  // file as one part. "-0" and an empty file have no byte to send.
  if (first.empty()) {
    if (!ParseBound(last, b) || b == 0 || size == 0) return RangeVerdict::Unsatisfiable;
    b = std::min(b, size);
    out = {size - b, b};
    return RangeVerdict::One;
  }
  // This also refuses any start in an empty file, so size - 1 below cannot wrap.
  if (!ParseBound(first, a) || a >= size) return RangeVerdict::Unsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseBound(last, b) || b < a) {
    return RangeVerdict::Unsatisfiable;
  }
  b = std::min(b, size - 1);  // an end past the file's means its last byte
  // Both ends are inclusive: "900-5000" of 1000 bytes ends at 999 and has length 100.
  out = {a, b - a + 1};
  return RangeVerdict::One;
}

// For a file of unknown extension: HTML, other text or bytes, from its first bytes.
std::string_view Sniff(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block the thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "application/octet-stream";
  char buf[http::text::kSniffLength];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return http::text::SniffContentType(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// Escapes one path segment: "a b" becomes "a%20b", and "?", "#" and "%" are escaped so that they
// cannot cut or change the link. A "/" is escaped too, so callers add separators themselves. The
// unsigned char keeps bytes above 127 valid for isalnum and for the hex index.
void AppendPathEscaped(std::string& out, std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

http::Response Listing(const std::string& dir, const struct stat& st) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return FailureFor(errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.front() == '.') continue;  // hidden files are not served, so not listed either
    std::string entry(name);
    struct stat est {};
    // With flags 0 symbolic links are followed, so a link to a directory gets its slash; a broken
    // link is listed as a plain name.
    if (::fstatat(::dirfd(d), e->d_name, &est, 0) == 0 && S_ISDIR(est.st_mode)) entry.push_back('/');
    names.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  http::Response r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.headers.push_back({"Last-Modified", http::text::FormatHTTPDate(st.st_mtim.tv_sec)});
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    r.body.append("<a href=\"");
    std::string href;
    if (name.find(':') != std::string::npos) href = "./";  // never read as a scheme
    const bool dir = name.back() == '/';
    // The directory's slash comes off before escaping, which would turn it into "%2F", and is put
    // back after.
    AppendPathEscaped(href, dir ? std::string_view(name).substr(0, name.size() - 1) : std::string_view(name));
    if (dir) href.push_back('/');
    // Path escaping leaves "&" and "'" as they are, so the link still needs HTML escaping inside
    // the attribute.
    http::AppendHTMLEscaped(r.body, href);
    r.body.append("\">");
    http::AppendHTMLEscaped(r.body, name);
    r.body.append("</a>\n");
  }
  r.body.append("</pre>\n");
  return r;
}

std::string WithQuery(std::string path, const Target& target) {
  if (!target.query.empty()) path.append("?").append(target.query);
  return path;
}

}  // namespace

// The dot must come after the last slash: "v1.2/readme" has no extension, while "LOGO.PNG" is
// image/png. An empty result makes Serve look at the file's first bytes.
std::string_view ContentTypeByExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const Extension& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

StaticFiles::StaticFiles(std::string root, std::string url_prefix)
    : root_(std::move(root)), url_prefix_(std::move(url_prefix)) {
  // The prefix must start and end with a slash: "/public/" has two, which makes one segment to
  // skip. A prefix without any slash would wrap the unsigned count.
  prefix_segments_ = static_cast<std::size_t>(std::count(url_prefix_.begin(), url_prefix_.end(), '/')) - 1;
}

http::Response StaticFiles::Serve(const http::Request& request, const Target& target) const {
  if (target.unclean || target.segments.size() <= prefix_segments_) return NotFound();
  std::string path = root_;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  for (std::size_t i = prefix_segments_; i < target.segments.size(); ++i) {
    // The checks are on the segment's value: a slash in it would add a path level they did not
    // see, and a NUL would end the name early for the system calls below.
    std::string_view v = target.segments[i].value();
    if (v.empty() && i + 1 == target.segments.size()) break;  // the trailing slash
    // A segment that starts with a dot is never served: "." and "..", and the hidden files a
    // deployment keeps beside its public ones (.git, .htpasswd, editor back-ups).
    if (v.find('/') != std::string_view::npos || v.find('\0') != std::string_view::npos ||
        (!v.empty() && v.front() == '.')) {
      return NotFound();
    }
    if (i > prefix_segments_) path.push_back('/');
    path.append(v);
  }

  // Whatever the name resolves to, symbolic links included, must lie inside the root.
  char resolved_root[PATH_MAX];
  char resolved[PATH_MAX];
  if (!::realpath(root_.empty() ? "." : root_.c_str(), resolved_root)) return FailureFor(errno);
  if (!::realpath(path.c_str(), resolved)) return FailureFor(errno);
  const std::string_view root_view(resolved_root), file_view(resolved);
  // The byte after the root must be a slash: with root "/srv/pub", "/srv/public/x" starts with the
  // same text but lies outside. The root "/" already ends in its slash, so it is let through
  // separately.
  const bool inside = file_view == root_view ||
                      (file_view.starts_with(root_view) &&
                       (root_view == "/" || file_view[root_view.size()] == '/'));
  if (!inside) return NotFound();

  struct stat st {};
  if (::stat(resolved, &st) != 0) return FailureFor(errno);
  const bool trailing_slash = target.path.ends_with('/');
  std::string file(resolved);

  if (S_ISDIR(st.st_mode)) {
    // Relative links in the index page or the listing resolve against the directory only when the
    // URL ends in a slash.
    if (!trailing_slash) return http::Redirect(request.method, 301, WithQuery(std::string(target.path) + "/", target));
    const std::string index = file + "/index.html";
    struct stat ist {};
    if (::stat(index.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode)) {
      http::Response listing = Listing(file, st);
      if (listing.status == 200) {
        // A directory's time changes when entries are added, removed or renamed, which suits a
        // listing that shows only names.
        auto since = http::text::ParseHTTPDate(detail::HeaderOf(request, "If-Modified-Since"));
        if (since && st.st_mtim.tv_sec <= *since) {
          http::Response r = http::Status(304);
          r.headers.push_back({"Last-Modified", http::text::FormatHTTPDate(st.st_mtim.tv_sec)});
          return r;
        }
      }
      return listing;
    }
    // The index is served under the directory's URL without a redirect; the last branch below
    // sends "/index.html" back here, so redirecting would loop.
    file = index;
    st = ist;
  } else if (!S_ISREG(st.st_mode)) {
    return NotFound();
  } else if (trailing_slash) {
    // The empty last segment was left out of the path, so "/a.css/" still found the file and can
    // be sent to "/a.css".
    std::string_view without(target.path);
    without.remove_suffix(1);
    return http::Redirect(request.method, 301, WithQuery(std::string(without), target));
  } else if (target.path.ends_with("/index.html")) {
    std::string_view dir(target.path);
    dir.remove_suffix(std::string_view("index.html").size());
    return http::Redirect(request.method, 301, WithQuery(std::string(dir), target));
  }

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string etag = ETagOf(st);
  const std::string modified = http::text::FormatHTTPDate(st.st_mtim.tv_sec);
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";

  // Conditional requests: If-None-Match wins over If-Modified-Since.
  const std::string_view none_match = detail::HeaderOf(request, "If-None-Match");
  bool not_modified = false;
  if (!none_match.empty()) {
    not_modified = NoneMatchHits(none_match, etag);
  } else if (get_or_head) {
    auto since = http::text::ParseHTTPDate(detail::HeaderOf(request, "If-Modified-Since"));
    // HTTP dates have whole seconds, so the file's nanoseconds are left out of the comparison.
    not_modified = since && st.st_mtim.tv_sec <= *since;
  }
  if (not_modified) {
    // 304 is an answer to reads; for other methods a matching tag means the condition failed,
    // hence 412.
    http::Response r = http::Status(get_or_head ? 304 : 412);
    r.headers.push_back({"ETag", etag});
    r.headers.push_back({"Last-Modified", modified});
    return r;
  }

  http::Response r;
  // The name is the resolved one, so a link "logo" to "logo.png" gets its type from the target.
  std::string_view type = ContentTypeByExtension(file);
  r.headers.push_back({"Content-Type", std::string(type.empty() ? Sniff(file) : type)});
  r.headers.push_back({"Last-Modified", modified});
  r.headers.push_back({"ETag", etag});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  r.file = http::Response::FileBody{file, 0, size};

  const std::string_view range = detail::HeaderOf(request, "Range");
  if (range.empty() || !get_or_head) return r;
  // If-Range: the range holds only while the file is the one the client has part of.
  const std::string_view if_range = detail::HeaderOf(request, "If-Range");
  // Both forms are compared as exact text. A weak tag, or the same date written differently, gets
  // the whole file, which costs bytes but never joins parts of two versions.
  if (!if_range.empty() && if_range != etag && if_range != modified) return r;
  ByteRange part;
  switch (ParseRange(range, size, part)) {
    case RangeVerdict::Whole:
      return r;
    case RangeVerdict::Unsatisfiable: {
      // A fresh response replaces the prepared one, so no file body goes with the 416. Its
      // Content-Range tells the client the real size.
      http::Response bad = Text(416, "invalid range: failed to overlap\n");
      bad.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
      return bad;
    }
    case RangeVerdict::One:
      break;
  }
  r.status = 206;
  // Offset 100 and length 100 of 1000 bytes read "bytes 100-199/1000".
  r.headers.push_back({"Content-Range", "bytes " + std::to_string(part.offset) + "-" +
                                            std::to_string(part.offset + part.length - 1) + "/" +
                                            std::to_string(size)});
  r.file->offset = part.offset;
  r.file->length = part.length;
  return r;
}

}  // namespace tessivar::web
