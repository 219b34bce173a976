#pragma once

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// One key=value pair of a log line. Values are rendered to text when the field is built, so a debug
// line whose fields cost something (a copied name, a number, an error's message) takes them from a
// function instead: see Debug below.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);

  std::string_view key;
  std::string value;
};

using Fields = std::initializer_list<Field>;
// Fields built by a function, for the lazy debug line.
using FieldList = std::vector<Field>;

// Messages below the threshold are dropped. The threshold is info unless set otherwise.
void SetThreshold(Level level);
bool Enabled(Level level);

// Writes "YYYY/MM/DD HH:MM:SS LEVEL message key=value ..." to standard error in one write, so
// lines from concurrent threads never interleave.
void Write(Level level, std::string_view message, Fields fields = {});
void WriteFields(Level level, std::string_view message, std::span<const Field> fields);

inline void Debug(std::string_view message, Fields fields = {}) {
  if (Enabled(Level::Debug)) Write(Level::Debug, message, fields);
}
// The lazy form, for hot paths: `fields` runs only when debug lines are on, so with debug off the
// line costs one relaxed load and nothing is formatted, copied or allocated.
//   log::Debug("bad request head", [&] { return log::FieldList{{"err", ec.message()}}; });
template <std::invocable MakeFields>
void Debug(std::string_view message, MakeFields&& fields) {
  if (Enabled(Level::Debug)) WriteFields(Level::Debug, message, std::forward<MakeFields>(fields)());
}
inline void Info(std::string_view message, Fields fields = {}) {
  if (Enabled(Level::Info)) Write(Level::Info, message, fields);
}
inline void Warn(std::string_view message, Fields fields = {}) { Write(Level::Warn, message, fields); }
inline void Error(std::string_view message, Fields fields = {}) { Write(Level::Error, message, fields); }

// A process-ending message: date, time and the text, no level word. Then exits with `status`.
[[noreturn]] void Fatal(std::string_view message, int status = 1);

// Renders a whole line without writing it (tests, and the fatal path).
std::string Format(Level level, std::string_view message, Fields fields);
// Appends a value in the key=value form: quoted with backslash escapes when needed.
void AppendValue(std::string& out, std::string_view value);

}  // namespace tessivar::log
