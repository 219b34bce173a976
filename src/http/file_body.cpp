/*
 * Opens the file a response names and either reads the wanted range into the response body or
 * hands back the open descriptor with that range. A returned OpenFile that is not open means the
 * response is complete as it stands: it named no file, its bytes are now in the body, or a failure
 * replaced it with a bare 404 or 500. Once opened, the descriptor belongs to one OpenFile at a
 * time, whose destructor closes it on the early returns.
 */
#include "http/file_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "http/text/headers.hpp"
#include "http/text/sniff.hpp"
#include "support/log.hpp"

namespace tessivar::http {

namespace {
// Files up to this size are read whole on the worker thread and sent with their head in one write.
constexpr std::uint64_t kInlineFileLimit = 256 * 1024;
}  // namespace

// Closes the descriptor held so far, then leaves -1 in the source so that only one object closes
// it.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    remaining_ = other.remaining_;
    sniffed = other.sniffed;
  }
  return *this;
}

void OpenFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OpenFile PrepareFileBody(Response& response) {
  if (!response.file) return {};
  const Response::FileBody body = *response.file;
  response.file.reset();
  const int fd = ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since later calls may change errno.
    const int err = errno;
    const log::Fields fields = {{"path", body.path}, {"err", std::strerror(err)}};
    if (err == ENOENT) {
      log::Warn("could not open file for response", fields);
    } else {
      log::Error("could not open file for response", fields);
    }
    response = Response{};
    response.status = err == ENOENT ? 404 : 500;
    return {};
  }
  OpenFile file(fd, body.offset, body.length);
  bool has_type = false;
  for (const Field& f : response.headers) has_type = has_type || text::EqualsIgnoreCase(f.name, "Content-Type");
  if (body.length <= kInlineFileLimit || !has_type) {
    // Small files travel with their head; for larger ones only the first bytes are looked at.
    const std::size_t want = body.length <= kInlineFileLimit ? body.length : text::kSniffLength;
    std::string bytes(want, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so reading resumes at offset + got; end of file or
    // an error other than EINTR leaves got below want.
    while (got < want) {
      const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(body.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (body.length <= kInlineFileLimit) {
      if (got < want) {
        log::Error("file shorter than its response", {{"path", body.path}});
        response = Response{};
        response.status = 500;
        return {};
      }
      response.body = std::move(bytes);
      return {};
    }
    file.sniffed = text::SniffContentType(bytes);
  }
  return file;
}

}  // namespace tessivar::http
