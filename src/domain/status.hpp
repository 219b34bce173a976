#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tessivar::domain {

// Where an environment stands: one of the six statuses, compared as values. A state file may hold
// any other text in a record's status (an older or newer program wrote it); such a status is
// `Other`, counts as active and keeps its text, so the record is written back as it was read.
//
// A value of two words: copying one copies no text. The text of an `Other` status is kept once per
// distinct text for the life of the process (only state files bring such texts, and few).
class Status {
 public:
  enum Value : std::uint8_t { Enqueued, Creating, Running, Expunged, Deleting, Killed, Other };

  // A record whose status was never set or read: `Other` with the empty text.
  constexpr Status() = default;
  // Status::Running and the like are statuses.
  constexpr Status(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  // A literal status, "running": checked when the program is compiled, so a misspelt one does not
  // build. Texts known only at run time go through FromText.
  template <std::size_t N>
  consteval Status(const char (&text)[N])  // NOLINT(google-explicit-constructor)
      : value_(Known(std::string_view(text, N - 1))) {}

  // The status a text names, byte for byte; any other text gives an `Other` status holding it.
  static Status FromText(std::string_view text);

  constexpr Value value() const { return value_; }
  // The text of the state file and the API ("running"); an `Other` status's own text.
  std::string_view Text() const;

  // Every status but "killed".
  constexpr bool Active() const { return value_ != Killed; }
  // "enqueued", "creating" or "running": nobody asked for its removal.
  constexpr bool Live() const { return value_ == Enqueued || value_ == Creating || value_ == Running; }
  // "expunged", "deleting" or "killed": on its way out, or gone; nothing brings it back.
  constexpr bool Leaving() const { return value_ == Expunged || value_ == Deleting || value_ == Killed; }

  // Texts of `Other` statuses are kept once each, so equal texts are one pointer.
  friend constexpr bool operator==(const Status& a, const Status& b) {
    return a.value_ == b.value_ && a.other_ == b.other_;
  }

 private:
  static consteval Value Known(std::string_view text) {
    for (std::uint8_t v = Enqueued; v < Other; ++v) {
      if (kNames[v] == text) return static_cast<Value>(v);
    }
    throw "not one of the six statuses";  // makes the literal a compile-time error
  }
  static constexpr std::string_view kNames[] = {"enqueued", "creating", "running", "expunged", "deleting", "killed"};

  Value value_ = Other;
  const std::string* other_ = nullptr;  // an `Other` status's text; null for the empty text
};

// The text form, for test failure messages.
std::ostream& operator<<(std::ostream& out, const Status& status);

}  // namespace tessivar::domain
