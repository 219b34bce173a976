#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace tessivar::testing {

// Catches what the logger writes to standard error while it lives, so a test can check that a
// request produced the log line it should, and keeps the output of a noisy test out of the
// report. Given a threshold, sets the logger's for its life (back to Info afterwards). Not
// nestable.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(log::Level threshold);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  bool Empty() const { return Text().empty(); }
  // Each line without its leading date and time: "INFO message key=value".
  std::vector<std::string> Lines() const;
  // A line with "LEVEL message" (the whole message, not a longer one that starts alike) and, when
  // given, the "key=value" pair in it.
  bool Has(std::string_view level, std::string_view message, std::string_view pair = {}) const;

 private:
  bool reset_threshold_ = false;
  int saved_ = -1;
  int file_ = -1;
};

// Runs `f` with the log at `threshold` and returns what it logged.
template <class F>
std::string Logged(F&& f, log::Level threshold = log::Level::Debug) {
  LogCapture capture(threshold);
  std::forward<F>(f)();
  return capture.Text();
}

}  // namespace tessivar::testing
