#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "domain/status.hpp"
#include "support/error.hpp"
#include "support/rfc3339.hpp"

namespace tessivar::domain {

// Why an environment was removed, kept in its record once a removal is asked for.
inline constexpr std::string_view ReasonUser = "user";        // its user deleted it
inline constexpr std::string_view ReasonExpired = "expired";  // its lifetime ran out
inline constexpr std::string_view ReasonIdle = "idle";        // nobody used it for the idle bound
inline constexpr std::string_view ReasonBackEnd = "back end"; // its workload stopped on its own

// One environment that one user asked for. A value: every hand-over passes a copy, and copies are
// tied only by ID. Status changes through the store's Update (which also records a removal's
// Reason); Expiry only through an extension (the store's Extend).
struct Environment {
  std::int64_t ID = 0;
  std::string User;
  std::string Flavor;
  domain::Status Status;
  Timestamp Expiry;
  std::string Allocation;
  // Kept apart from the six fields every record has: written to the state file only when set, so
  // records without them read and write as before.
  // Why it was removed: one of the Reason* words; empty while nobody asked for its removal.
  std::string Reason{};
  // The expiry it was created with, once an extension has moved Expiry: the environment's secret
  // and its longest lifetime are reckoned from it. Zero while Expiry is still the first one.
  Timestamp OriginalExpiry{};

  // The expiry it was created with, whether or not it was extended since.
  const Timestamp& FirstExpiry() const { return OriginalExpiry == Timestamp{} ? Expiry : OriginalExpiry; }

  bool Active() const { return Status.Active(); }
  friend bool operator==(const Environment&, const Environment&) = default;
};

using Environments = std::vector<Environment>;

// The removal reason a store keeps when `stored` takes the status of `update`: none once it is
// back among the living (a Live status: a withdrawn deletion), else the
// update's reason, or the one it had when the update names none.
std::string ReasonFor(const Environment& update, const Environment& stored);

// The server-wide limits.
struct Configuration {
  std::int64_t MaxCapacity = 5;
  std::int64_t MaxPerUserLimit = 3;
  std::chrono::nanoseconds EnvExpiry = std::chrono::hours(1);
};

// Fixed error values, compared by identity.
const Error& MaxCapacityReached();      // "maximum capacity reached"
const Error& MaxPerUserLimitReached();  // "maximum limit for user reached"

// Reads one JSON value (an array of records, or null) from the start of `text`; whatever follows
// the first value is ignored. On failure the error reads "problem parsing environments, <why>".
Result<Environments> NewEnvironments(std::string_view text);
Result<Environments> NewEnvironments(std::istream& in);

// The JSON form of a list: compact, members in field order, HTML-safe string escapes.
void AppendJSON(std::string& out, const Environments& envs);
void AppendJSON(std::string& out, const Environment& env);
std::string ToJSON(const Environments& envs);

// The plain text form: {3 anonymous jupyter/scipy running 2024-03-05 06:22:26.5 +0000 UTC small}
void AppendText(std::string& out, const Environment& env);
std::string ToText(const Environment& env);
// A list: the records' text forms separated by blanks inside square brackets; "[]" when empty.
std::string ToText(const Environments& envs);

}  // namespace tessivar::domain
