#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "http/application.hpp"

namespace tessivar::http {

// A file body opened on a worker thread; closes itself.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), remaining_(length) {}
  OpenFile(OpenFile&& other) noexcept { *this = std::move(other); }
  OpenFile& operator=(OpenFile&& other) noexcept;
  ~OpenFile() { Close(); }
  void Close();
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return remaining_; }
  void Advance(std::uint64_t n) {
    offset_ += n;
    remaining_ -= n;
  }
  std::string_view sniffed;  // content type taken from the first bytes, when the handler set none

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
};

// Turns a response's file body into something the I/O thread can send without blocking: small files
// are read into the body, larger ones opened. Runs on a worker thread (the disk may block).
OpenFile PrepareFileBody(Response& response);

}  // namespace tessivar::http
