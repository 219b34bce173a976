#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessivar {

// A point in time to the nanosecond together with the zone it is shown in.
// Local times take their offset and abbreviation from the process's zone at that instant (so a
// daylight-saving change is honoured); parsed times keep the offset they were written with.
struct Timestamp {
  enum class Zone : std::uint8_t { UTC, Local, Fixed };

  std::int64_t seconds = kZeroSeconds;  // since the Unix epoch
  std::int32_t nanos = 0;               // 0 .. 999'999'999
  Zone zone = Zone::UTC;
  std::int32_t fixed_offset = 0;  // seconds east of UTC, for Zone::Fixed

  // 0001-01-01T00:00:00Z, the value of a time that was never set.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  static Timestamp Now();  // in the local zone
  Timestamp Add(std::chrono::nanoseconds d) const;

  std::int32_t Offset() const;  // seconds east of UTC at this instant
  std::string Abbreviation() const;

  friend bool operator==(const Timestamp& a, const Timestamp& b) = default;
};

// Instant comparison; the zone does not matter.
inline bool Before(const Timestamp& a, const Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}
inline bool SameInstant(const Timestamp& a, const Timestamp& b) {
  return a.seconds == b.seconds && a.nanos == b.nanos;
}

// RFC 3339 with the fraction only when it is not zero (trailing zeros dropped) and "Z" for a
// zero offset: 2024-03-05T06:22:26.5+01:00.
void AppendRFC3339(std::string& out, const Timestamp& t);
std::string FormatRFC3339(const Timestamp& t);

// Reads the RFC 3339 form back. A "Z" gives UTC; an offset equal to the local zone's offset at
// that instant gives a local time, any other a fixed zone. Returns false on anything malformed.
bool ParseRFC3339(std::string_view text, Timestamp& out);

// "2024-03-05 06:22:26.5 +0100 CET": the date, the time, the offset without colon and the zone
// abbreviation (the offset again when the zone has none).
void AppendText(std::string& out, const Timestamp& t);

}  // namespace tessivar
