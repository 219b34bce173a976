/*
 * Converts timestamps to text and back by way of day counts and calendar fields. Formatting looks
 * up the zone offset for the instant, adds it to the seconds, splits the sum into calendar fields
 * and writes them into a stack buffer. Parsing checks the text's layout and ranges, turns the date
 * into days and subtracts the written offset. Both directions share LocalZoneAt, whose per-thread
 * cache is the one piece of mutable state kept between calls.
 */
#include "support/rfc3339.hpp"

#include <climits>
#include <ctime>

namespace tessivar {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's civil algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before. That puts the
  // leap day at the end of the counting year, where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first: year -1 gives era -1,
  // not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the year counts as 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of DaysFromCivil, with the time of day split off first.
Civil CivilFromSeconds(std::int64_t s) {
  std::int64_t days = s / kSecondsPerDay;
  std::int64_t rem = s % kSecondsPerDay;
  // The remainder must lie in 0..86399 for the unsigned arithmetic below. For s = -1, day 0 and
  // remainder -1 become day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. On
  // the era's last day, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term
  // it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  const auto r = static_cast<unsigned>(rem);
  return {y, m, d, r / 3600, (r / 60) % 60, r % 60};
}

bool LocalZoneAt(std::int64_t seconds, std::int32_t& offset, std::string* abbreviation) {
  // Zone offsets change only on quarter-hour boundaries, so one looked-up offset serves every
  // instant of its quarter hour; this keeps serialising long lists off localtime_r's lock.
  struct Cache {
    // No instant maps to this block number, since blocks are seconds divided by 900, so the first
    // lookup always misses.
    std::int64_t block = INT64_MIN;
    std::int32_t offset = 0;
    std::string abbreviation;
  };
  thread_local Cache cache;
  // Rounds down on both sides of the epoch: seconds 0 to 899 are block 0 and -900 to -1 are block
  // -1. Plain division would put -1 in block 0 too.
  const std::int64_t block = seconds >= 0 ? seconds / 900 : (seconds - 899) / 900;
  if (block == cache.block) {
    offset = cache.offset;
    if (abbreviation) *abbreviation = cache.abbreviation;
    return true;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return false;
  offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  // The cache is filled after the lookup has succeeded, so a failed call leaves the earlier entry
  // whole.
  cache.block = block;
  cache.offset = offset;
  cache.abbreviation = tm.tm_zone ? tm.tm_zone : "";
  if (abbreviation) *abbreviation = cache.abbreviation;
  return true;
}

// "00" to "99": two digits per table lookup when formatting dates and times.
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Needs v below 100; the table ends there.
char* WriteTwo(char* p, unsigned v) {
  p[0] = kTwoDigits[2 * v];
  p[1] = kTwoDigits[2 * v + 1];
  return p + 2;
}

// At least `width` digits, with a leading minus for negative values. Writes at most 21 bytes.
char* WriteDigits(char* p, std::int64_t v, int width) {
  if (v >= 0 && v <= 9999 && width == 4) {
    const auto u = static_cast<unsigned>(v);
    return WriteTwo(WriteTwo(p, u / 100), u % 100);
  }
  char buf[24];
  int n = 0;
  bool negative = v < 0;
  // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (n < width) buf[n++] = '0';
  // The minus sign does not count toward the width: -5 at width 4 becomes -0005. The digits were
  // collected last first, so they are copied out backwards.
  if (negative) *p++ = '-';
  while (n > 0) *p++ = buf[--n];
  return p;
}

// Formatting writes into a stack buffer and appends it once: a date-time is at most 21 (year) + 15
// + 10 (fraction) bytes, an offset 6.
constexpr std::size_t kDateTimeRoom = 64;

char* WriteDateTime(char* p, const Timestamp& t, std::int32_t offset, char separator) {
  // With the offset added first, the fields come out as wall-clock time in the zone, and the date
  // rolls over with it.
  Civil c = CivilFromSeconds(t.seconds + offset);
  p = WriteDigits(p, c.year, 4);
  *p++ = '-';
  p = WriteTwo(p, c.month);
  *p++ = '-';
  p = WriteTwo(p, c.day);
  *p++ = separator;
  p = WriteTwo(p, c.hour);
  *p++ = ':';
  p = WriteTwo(p, c.minute);
  *p++ = ':';
  p = WriteTwo(p, c.second);
  if (t.nanos != 0) {
    char frac[9];
    auto n = static_cast<unsigned>(t.nanos);
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // Trailing zeros are cut: 500000000 nanoseconds leave ".5". As nanos is not zero here, at
    // least one digit remains.
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = frac[i];
  }
  return p;
}

// The sign is written apart from the magnitude: -19800 seconds with a colon gives -05:30.
char* WriteOffset(char* p, std::int32_t offset, bool colon) {
  *p++ = offset < 0 ? '-' : '+';
  const auto a = static_cast<unsigned>(offset < 0 ? -offset : offset);
  // Offsets beyond 99 hours cannot be written in two digits; the digits writer copes with them.
  p = a / 3600 < 100 ? WriteTwo(p, a / 3600) : WriteDigits(p, a / 3600, 2);
  if (colon) *p++ = ':';
  return WriteTwo(p, (a / 60) % 60);
}

void AppendOffset(std::string& out, std::int32_t offset, bool colon) {
  char buf[32];
  out.append(buf, WriteOffset(buf, offset, colon));
}

// Fails if the range runs past the end of the text, so callers may ask for digits before knowing
// its length.
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// The month must already be known to be 1 to 12, as it indexes the table.
unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return days[month - 1];
}

}  // namespace

Timestamp Timestamp::Now() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Timestamp t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
  t.zone = Zone::Local;
  return t;
}

Timestamp Timestamp::Add(std::chrono::nanoseconds d) const {
  Timestamp t = *this;
  // Adding just the part of d below one second keeps the sum under two seconds' worth of
  // nanoseconds; whole seconds are added separately.
  std::int64_t total = static_cast<std::int64_t>(nanos) + d.count() % 1'000'000'000;
  t.seconds += d.count() / 1'000'000'000 + total / 1'000'000'000;
  total %= 1'000'000'000;
  // Restores nanos to 0..999'999'999. Adding -1 ns to nanos 0 gives total -1, which becomes
  // 999'999'999 with one second borrowed.
  if (total < 0) {
    total += 1'000'000'000;
    t.seconds -= 1;
  }
  t.nanos = static_cast<std::int32_t>(total);
  return t;
}

std::int32_t Timestamp::Offset() const {
  switch (zone) {
    case Zone::UTC: return 0;
    case Zone::Fixed: return fixed_offset;
    case Zone::Local: {
      std::int32_t offset = 0;
      // If the lookup fails, the offset stays 0.
      LocalZoneAt(seconds, offset, nullptr);
      return offset;
    }
  }
  return 0;
}

std::string Timestamp::Abbreviation() const {
  std::string abbreviation;
  if (zone == Zone::UTC) return "UTC";
  if (zone == Zone::Local) {
    std::int32_t offset = 0;
    if (LocalZoneAt(seconds, offset, &abbreviation) && !abbreviation.empty()) return abbreviation;
  }
  abbreviation.clear();
  AppendOffset(abbreviation, Offset(), false);
  return abbreviation;
}

void AppendRFC3339(std::string& out, const Timestamp& t) {
  const std::int32_t offset = t.Offset();
  char buf[kDateTimeRoom];
  char* p = WriteDateTime(buf, t, offset, 'T');
  // The test is on the offset, not the zone, so a local time at offset zero is written with Z too
  // and reads back as UTC.
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    p = WriteOffset(p, offset, true);
  }
  out.append(buf, p);
}

std::string FormatRFC3339(const Timestamp& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

bool ParseRFC3339(std::string_view s, Timestamp& out) {
  unsigned year, month, day, hour, minute, second;
  // The length test comes before the first direct index. 20 is the 19 characters of date and time
  // plus at least one for the zone.
  if (!ReadDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, month) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, hour) || s[13] != ':' || !ReadDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return false;
  }
  // The month is checked before DaysInMonth uses it. A leap second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but dropped, so the fraction is truncated and nanos
      // cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size()) return false;
  Timestamp t;
  std::int32_t offset = 0;
  // The zone must end the text; anything after it is an error.
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    t.zone = Timestamp::Zone::UTC;
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    unsigned oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (s[pos] == '-') offset = -offset;
    t.zone = Timestamp::Zone::Fixed;
    t.fixed_offset = offset;
  } else {
    return false;
  }
  // Local fields minus the offset give UTC: 06:22 at +01:00 is 05:22.
  t.seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
              offset;
  t.nanos = nanos;
  if (t.zone == Timestamp::Zone::Fixed) {
    // This has to follow the computation of t.seconds, because the local offset depends on the
    // instant.
    std::int32_t local = 0;
    if (LocalZoneAt(t.seconds, local, nullptr) && local == offset) t.zone = Timestamp::Zone::Local;
  }
  // The caller's value is replaced on success alone.
  out = t;
  return true;
}

void AppendText(std::string& out, const Timestamp& t) {
  const std::int32_t offset = t.Offset();
  char buf[kDateTimeRoom];
  char* p = WriteDateTime(buf, t, offset, ' ');
  *p++ = ' ';
  p = WriteOffset(p, offset, false);
  *p++ = ' ';
  out.append(buf, p);
  out.append(t.Abbreviation());
}

}  // namespace tessivar
