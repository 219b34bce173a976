#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar {

// An error value. Empty means success. Fixed error values (MaxCapacityReached and the like) are
// created once and compared by identity: two errors are equal only when they share their origin,
// so a freshly formatted error with the same text never compares equal to a fixed one.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : state_(std::make_shared<const State>(State{std::move(text), {}})) {}

  // Wraps `inner`: the text is given in full by the caller, while Is() still finds `inner`.
  static Error Wrap(std::string text, const Error& inner) {
    Error e;
    e.state_ = std::make_shared<const State>(State{std::move(text), inner.state_});
    return e;
  }

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& text() const {
    static const std::string empty;
    return state_ ? state_->text : empty;
  }

  // True when this error is `target` or wraps it.
  bool Is(const Error& target) const {
    for (auto s = state_; s; s = s->inner) {
      if (s == target.state_) return true;
    }
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::string text;
    std::shared_ptr<const State> inner;
  };
  std::shared_ptr<const State> state_;
};

// A value together with the error that explains its absence.
template <typename T>
struct Result {
  T value{};
  Error err;
};

// The error of a failed system call: "what: " and the text of `err` (an errno value), as in
// "listen tcp :8000: Address already in use".
Error SystemError(std::string_view what, int err);

}  // namespace tessivar
