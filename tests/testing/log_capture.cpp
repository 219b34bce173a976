#include "testing/log_capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace tessivar::testing {

// Standard error goes to an in-memory file: reading it back never blocks the writer, however much
// a test logs, and Text() may be called any number of times.
LogCapture::LogCapture(log::Level threshold) : LogCapture() {
  log::SetThreshold(threshold);
  reset_threshold_ = true;
}

LogCapture::LogCapture() {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  file_ = ::memfd_create("log", 0);
  // Appending: lines that threads write at the same instant each land whole, none over another.
  ::fcntl(file_, F_SETFL, ::fcntl(file_, F_GETFL) | O_APPEND);
  ::dup2(file_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
  if (reset_threshold_) log::SetThreshold(log::Level::Info);
}

std::string LogCapture::Text() const {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::istringstream in(Text());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return lines;
}

bool LogCapture::Has(std::string_view level, std::string_view message, std::string_view pair) const {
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

}  // namespace tessivar::testing
