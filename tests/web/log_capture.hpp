#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tessivar::testing {

// Catches what the logger writes to standard error while it lives, so a test can check that a
// request produced the log line it should (level word and message, optionally a key=value pair).
class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = ::memfd_create("log", 0);
    ::dup2(file_, STDERR_FILENO);
  }
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }
  // A line with "LEVEL message" and, when given, the pair in it.
  bool Has(std::string_view level, std::string_view message, std::string_view pair = {}) const {
    const std::string text = Text();
    const std::string needle = " " + std::string(level) + " " + std::string(message);
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      const std::size_t end = text.find('\n', at);
      std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
      const std::string_view rest = line.substr(needle.size());
      if (!rest.empty() && rest.front() != ' ') continue;  // a longer message that starts alike
      if (pair.empty() || line.find(" " + std::string(pair)) != std::string_view::npos) return true;
    }
    return false;
  }
  bool Empty() const { return Text().empty(); }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tessivar::testing
