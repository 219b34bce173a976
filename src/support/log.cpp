/*
 * Renders log records to text and writes them to standard error. Write passes through WriteFields,
 * which checks the threshold before FormatFields builds the line and WriteAll sends it, so a
 * dropped record costs no formatting here. The threshold is the state the threads share; lines are
 * built in local strings. Fatal takes its own path: it skips the threshold, writes its line and
 * ends the process.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tessivar::log {
namespace {

// Relaxed access is enough because the level guards no other data: a thread that sees a change
// late merely writes or drops a few lines by the old setting.
std::atomic<int> threshold{static_cast<int>(Level::Info)};

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void AppendTimestamp(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  out.append(buf, n);
}

// An empty value is quoted so that it shows as key="". Bytes from 0x80 up need no quotes, which
// keeps UTF-8 text readable.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
  // for a control character.
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void WriteAll(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere else to report a broken standard error
    // A write may take just part of the line; the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Field::Field(std::string_view k, double v) : key(k) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // If the conversion fails the range is empty, and so is the value.
  value.assign(buf, ec == std::errc() ? end : buf);
}

void SetThreshold(Level level) { threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

bool Enabled(Level level) {
  return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out.append(v);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Other control bytes become two hex digits: byte 0x1b is written as \x1b.
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

std::string FormatFields(Level level, std::string_view message, std::span<const Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  AppendTimestamp(line);
  line.push_back(' ');
  line.append(LevelWord(level));
  line.push_back(' ');
  line.append(message);
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    AppendValue(line, f.value);
  }
  line.push_back('\n');
  return line;
}

}  // namespace

std::string Format(Level level, std::string_view message, Fields fields) {
  return FormatFields(level, message, {fields.begin(), fields.size()});
}

void Write(Level level, std::string_view message, Fields fields) {
  WriteFields(level, message, {fields.begin(), fields.size()});
}

void WriteFields(Level level, std::string_view message, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  WriteAll(FormatFields(level, message, fields));
}

void Fatal(std::string_view message, int status) {
  std::string line;
  AppendTimestamp(line);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  WriteAll(line);
  // _Exit runs no static destructors or atexit handlers, so objects that other threads may still
  // be using are not torn down under them.
  std::_Exit(status);
}

}  // namespace tessivar::log
