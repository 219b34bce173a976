#pragma once

#include <string>
#include <string_view>

#include "http/application.hpp"
#include "web/target.hpp"

namespace tessivar::web {

// Serves the files below one directory, like an ordinary static file server: a file's bytes with
// a content type chosen by its extension, "index.html" for a directory or else a listing of it,
// 404 "404 page not found" for anything missing, and conditional (If-None-Match with the ETag it
// gives, If-Modified-Since) and single byte-range requests. The file's bytes are streamed by the
// server from disk (Response::file), never read into memory here.
//
// No request leaves the directory: the path arrives cleaned of "." and ".." segments (the router
// redirects those, percent-encoded ones included), a segment that decodes to a slash or a NUL is
// refused, and a symbolic link is followed only when it resolves inside the directory.
class StaticFiles {
 public:
  // `root`: the directory, "<app-data>public/". `url_prefix`: the path that maps to it, "/public/".
  StaticFiles(std::string root, std::string url_prefix);

  // `target` is the request's target, already split; it begins with the prefix.
  http::Response Serve(const http::Request& request, const Target& target) const;

 private:
  std::string root_;
  std::string url_prefix_;
  std::size_t prefix_segments_;
};

// The content type for a file name's extension, "" when the extension is unknown.
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace tessivar::web
