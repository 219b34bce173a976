/*
 * Parses the command line and prints its usage listing from one shared table, so an option added
 * there is known to both. Each table entry pairs a name and kind with a setter that writes into
 * Options and a function that renders the default. ParseCommandLine splits an argument into name
 * and value, looks the name up and calls the setter; the first failure ends the parse. Usage walks
 * the same table against a default-constructed Options. The duration reader and writer at the end
 * serve the table's duration entries.
 */
#include "app/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace tessivar::app {
namespace {

// Decides whether an option may stand without a value (Bool alone) and how the usage listing names
// its argument and quotes its default.
enum class Kind { Bool, Text, Int, Duration };

// One row of the option table. The name and help views do not own their text, so they must refer
// to string literals or other storage that lasts as long as the table.
struct Definition {
  std::string_view name;
  Kind kind;
  std::string_view help;
  // Sets the option from text; false when the text does not parse.
  std::function<bool(Options&, std::string_view)> set;
  std::function<std::string(const Options&)> show_default;  // "" means not shown
};

// Accepts just the listed spellings, so "tRUE" or "yes" fails. On failure the target keeps its
// value.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view truths[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(truths), std::end(truths), s) != std::end(truths)) return out = true, true;
  if (std::find(std::begin(falses), std::end(falses), s) != std::end(falses)) return out = false, true;
  return false;
}

// Reads a sign, an optional base prefix and digits over the full signed 64-bit range. "-0x10"
// becomes negative, base 16, digits "10", magnitude 16, result -16. A bare leading zero does not
// change the base: "010" is 10. The target is written only on success.
bool ParseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test demands something after the prefix. A bare "0x" therefore stays in base 10,
  // where the parse stops at the x and is refused below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  // Reading into an unsigned type rejects a second sign such as "--5". Overflow arrives through
  // ec, and trailing text such as "5x" through end falling short.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. Magnitude 9223372036854775808 is
    // the minimum itself, which is assigned directly because a signed 64-bit value cannot hold it
    // before negation.
    if (magnitude > max + 1) return false;
    out = magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > max) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

template <std::string Options::*Member>
Definition TextOption(std::string_view name, std::string_view help) {
  // The member is a template argument, so neither lambda captures anything. Any text is accepted,
  // the empty one included: "-address=" sets an empty address.
  return {name, Kind::Text, help,
          [](Options& o, std::string_view v) { return (o.*Member).assign(v), true; },
          [](const Options& o) { return o.*Member; }};
}

template <bool Options::*Member>
Definition BoolOption(std::string_view name, std::string_view help) {
  // A default of false is rendered as empty, which Usage leaves out.
  return {name, Kind::Bool, help,
          [](Options& o, std::string_view v) { return ParseBool(v, o.*Member); },
          [](const Options& o) { return o.*Member ? std::string("true") : std::string(); }};
}

template <std::int64_t Options::*Member>
Definition IntOption(std::string_view name, std::string_view help) {
  // Checks syntax but not range, so negative numbers pass; main refuses a negative capacity
  // afterwards. Options that need a lower bound at parse time have their own entry in the table.
  return {name, Kind::Int, help,
          [](Options& o, std::string_view v) { return ParseInt(v, o.*Member); },
          [](const Options& o) { return o.*Member == 0 ? std::string() : std::to_string(o.*Member); }};
}

// A duration that may not be negative; 0 switches the bound off.
template <std::chrono::nanoseconds Options::*Member>
Definition BoundOption(std::string_view name, std::string_view help) {
  // The setter stores the value before testing its sign, so a refused negative stays in Options.
  // ParseCommandLine then reports Invalid, and main returns without using those options.
  return {name, Kind::Duration, help,
          [](Options& o, std::string_view v) { return ParseDuration(v, o.*Member) && (o.*Member).count() >= 0; },
          [](const Options& o) { return (o.*Member).count() == 0 ? std::string() : FormatDuration(o.*Member); }};
}

// Alphabetical, which is also the order of the usage listing.
const std::vector<Definition>& Definitions() {
  // Built on the first call and never changed afterwards, which keeps the pointers returned by
  // Find valid.
  static const std::vector<Definition> defs = {
      TextOption<&Options::address>("address", "set server address"),
      TextOption<&Options::app_config>(
          "app-config",
          "alternative path to read application configuration from (default: directory of the binary)"),
      TextOption<&Options::app_data>(
          "app-data", "alternative path to read application data from (default: directory of the binary)"),
      TextOption<&Options::app_state>(
          "app-state", "alternative path to store application state (default: directory of the binary)"),
      BoundOption<&Options::body_timeout>(
          "body-timeout", "close a connection whose request body or answer makes no progress for this long (0: never)"),
      IntOption<&Options::capacity>("capacity", "set maximum server capacity (0 or more)"),
      TextOption<&Options::docker_host>("docker-host", "remote docker host (optional)"),
      TextOption<&Options::environment_domain>(
          "environment-domain",
          "serve environment N on an origin of its own, N.DOMAIN (a wildcard DNS name and certificate "
          "for *.DOMAIN; default: under the portal's own origin)"),
      {"expiry", Kind::Duration, "set environment expiry",
       [](Options& o, std::string_view v) { return ParseDuration(v, o.expiry); },
       [](const Options& o) { return o.expiry.count() == 0 ? std::string() : FormatDuration(o.expiry); }},
      BoundOption<&Options::head_timeout>(
          "head-timeout",
          "close a connection whose request head is not whole this long after it began (0: never)"),
      BoundOption<&Options::idle_stop>(
          "idle-stop", "remove an environment that nobody has used for this long (0: never)"),
      BoundOption<&Options::idle_timeout>(
          "idle-timeout", "close a kept-alive connection that sends no new request for this long (0: never)"),
      TextOption<&Options::instance>(
          "instance",
          "label that tells this portal's workloads from other portals' on a shared daemon "
          "(default: derived from the state file's path)"),
      IntOption<&Options::limit>("limit", "set per user limit"),
      {"max-connections-per-address", Kind::Int,
       "connections one client address may hold open; further ones are closed at once (0: no cap)",
       [](Options& o, std::string_view v) { return ParseInt(v, o.max_connections_per_address) && o.max_connections_per_address >= 0; },
       [](const Options& o) {
         return o.max_connections_per_address == 0 ? std::string() : std::to_string(o.max_connections_per_address);
       }},
      BoundOption<&Options::max_lifetime>(
          "max-lifetime",
          "let users keep an environment running past its expiry, up to this long after its creation (0: no extension)"),
      BoolOption<&Options::saml>("saml", "enable saml authentication"),
      TextOption<&Options::saml_cert>("saml-cert", "saml certification file"),
      TextOption<&Options::saml_idp>("saml-idp", "saml idp metadata url"),
      TextOption<&Options::saml_idp_logout>(
          "saml-idp-logout", "saml idp logout page host (default: the host of saml-idp)"),
      {"saml-idp-wait", Kind::Duration, "wait after each failed saml idp metadata attempt",
       [](Options& o, std::string_view v) { return ParseDuration(v, o.saml_idp_wait); },
       [](const Options& o) { return o.saml_idp_wait.count() == 0 ? std::string() : FormatDuration(o.saml_idp_wait); }},
      TextOption<&Options::saml_key>("saml-key", "saml key file"),
      TextOption<&Options::saml_url>("saml-url", "saml url"),
      BoolOption<&Options::secure_cookies>(
          "secure-cookies", "the portal is served over https: mark its cookies Secure"),
      {"signin-delay", Kind::Duration,
       "hold the 429 answer to a sign-in start over -signin-rate about this long (spread between half and one "
       "and a half times it), at most 1m, so a flood from one connection slows to one request per delay (0: answer at once)",
       [](Options& o, std::string_view v) {
         // The upper bound is inclusive: "60s" passes, "61s" is refused.
         return ParseDuration(v, o.signin_delay) && o.signin_delay.count() >= 0 && o.signin_delay <= std::chrono::minutes(1);
       },
       [](const Options& o) { return o.signin_delay.count() == 0 ? std::string() : FormatDuration(o.signin_delay); }},
      {"signin-rate", Kind::Int,
       "sign-in starts one client address may make per second, in bursts of ten times as many; more are "
       "answered 429 (0: no cap)",
       [](Options& o, std::string_view v) { return ParseInt(v, o.signin_rate) && o.signin_rate >= 0; },
       [](const Options& o) { return std::to_string(o.signin_rate); }},
      BoolOption<&Options::slurm>("slurm", "enable slurm management"),
      {"slurm-submit-as", Kind::Text,
       "account slurm jobs run under: portal (the portal's own) or user (each user's own, through sudo)",
       [](Options& o, std::string_view v) {
         // The match is exact, so "User" is refused. Start-up compares this option with "user"
         // alone and relies on the other value being "portal".
         if (v != "portal" && v != "user") return false;
         o.slurm_submit_as = std::string(v);
         return true;
       },
       [](const Options& o) { return o.slurm_submit_as; }},
      TextOption<&Options::slurm_user_map>(
          "slurm-user-map", "file of \"USER ACCOUNT\" lines naming the account of a user (default: the name before @)"),
      BoolOption<&Options::swarm>("swarm", "enable swarm management"),
      TextOption<&Options::swarm_cacert>("swarm-cacert", "swarm certification authority"),
      TextOption<&Options::swarm_cert>("swarm-cert", "swarm tls certificate"),
      TextOption<&Options::swarm_host>("swarm-host", "swarm host"),
      TextOption<&Options::swarm_key>("swarm-key", "swarm tls key"),
      BoolOption<&Options::verbose>("verbose", "enable debug level output"),
      BoolOption<&Options::version>("version", "show binary version"),
      BoundOption<&Options::warn_before>(
          "warn-before", "warn on the start page this long before an environment is stopped (0: never)"),
      TextOption<&Options::work_root>(
          "work-root",
          "folder for each user's persistent work folder, mounted into every environment of the user "
          "(default: none, files end with their environment)"),
  };
  return defs;
}

// Compares whole names in a linear search, so abbreviations do not match and the table's order
// does not matter here. Returns null for an unknown name.
const Definition* Find(std::string_view name) {
  for (const Definition& d : Definitions()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The empty word for Bool makes Usage print no argument after the name, since a separate argument
// would not be taken as its value.
std::string_view KindWord(Kind kind) {
  switch (kind) {
    case Kind::Bool: return "";
    case Kind::Text: return "string";
    case Kind::Int: return "int";
    case Kind::Duration: return "duration";
  }
  return "";
}

}  // namespace

// Applies the arguments from left to right, so a repeated option keeps its last value: "-limit 3
// -limit=7" leaves 7. Help or an error returns at once, and whichever comes first decides the
// outcome.
ParsedCommandLine ParseCommandLine(std::span<const std::string_view> args) {
  ParsedCommandLine result;
  // Returns a copy of the shared result, which still carries the options set before the failure.
  auto invalid = [&](std::string message) {
    result.outcome = ParsedCommandLine::Outcome::Invalid;
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and non-options end the options
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view body = arg.substr(dashes);
    // Catches a third dash and a missing name: "---limit" leaves "-limit" as the body, and "-=3"
    // leaves "=3".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return invalid("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first equals sign splits, so a value may contain more of them: "-app-data=a=b"
    // gives "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Definition* def = Find(name);
    if (def == nullptr) {
      // Checked only after the lookup fails, so a table entry named "h" or "help" would take
      // precedence over the usage request.
      if (name == "h" || name == "help") {
        result.outcome = ParsedCommandLine::Outcome::Help;
        return result;
      }
      return invalid("flag provided but not defined: -" + std::string(name));
    }
    // A Bool never consumes the next argument. "-saml false" switches saml on, and "false" then
    // ends the reading as a non-option; switching it off takes "-saml=false".
    if (def->kind == Kind::Bool && !has_value) {
      value = "true";
      has_value = true;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return invalid("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-limit -5" reads -5. Advancing i
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // Also fails for values that parse but break an entry's own rule, such as "-signin-delay 2m";
    // these get the same message.
    if (!def->set(result.options, value)) {
      return invalid("invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) +
                     ": parse error");
    }
  }
  return result;
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  // Defaults come from a fresh Options, so the listing does not depend on what was parsed before.
  // The limit entry, for example, ends in "(default 3)".
  const Options defaults;
  for (const Definition& d : Definitions()) {
    out += "  -" + std::string(d.name);
    std::string_view kind = KindWord(d.kind);
    if (!kind.empty()) out += " " + std::string(kind);
    out += "\n    \t" + std::string(d.help);
    std::string shown = d.show_default(defaults);
    if (!shown.empty()) {
      out += d.kind == Kind::Text ? " (default \"" + shown + "\")" : " (default " + shown + ")";
    }
    out += "\n";
  }
  return out;
}

// Adds up number and unit pairs, so "1h30m" is 3600e9 + 1800e9 = 5400e9 ns. Units may come in any
// order and repeat, and one leading sign applies to the whole sum. The target is written only on
// success.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and just in this spelling; "00" fails in the
  // loop for lack of one.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  // Catches a lone sign, which would otherwise skip the loop and count as zero.
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    std::size_t pos = 0;
    long double whole = 0;
    bool digits = false;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      whole = whole * 10 + (s[pos] - '0');
      ++pos;
      digits = true;
    }
    // The digits after the point are gathered as a whole number with its power of ten: "1.25"
    // gives fraction 25 and scale 100.
    long double fraction = 0, scale = 1;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        fraction = fraction * 10 + (s[pos] - '0');
        scale *= 10;
        ++pos;
        digits = true;
      }
    }
    // Digits on one side of the point are enough: ".5h" and "1.h" pass, "." and "h" do not.
    if (!digits) return false;
    // The unit runs to the next digit or point, so "ms" is not mistaken for "m". A space becomes
    // part of the unit, which makes "1h 30m" fail.
    std::size_t unit_start = pos;
    while (pos < s.size() && !(s[pos] >= '0' && s[pos] <= '9') && s[pos] != '.') ++pos;
    std::string_view unit = s.substr(unit_start, pos - unit_start);
    long double ns;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") ns = 1e3;
    else if (unit == "ms") ns = 1e6;
    else if (unit == "s") ns = 1e9;
    else if (unit == "m") ns = 60e9;
    else if (unit == "h") ns = 3600e9;
    else return false;
    total += (whole + fraction / scale) * ns;
    // Terms are never negative, so the total only grows and can be tested after each one. The test
    // must precede llround, whose result is unspecified when out of range.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return false;
    s.remove_prefix(pos);
  }
  // Rounds to the nearest nanosecond, halves away from zero: "1.5ns" becomes 2. The sign is
  // applied afterwards, so "-1.5ns" becomes -2.
  auto count = static_cast<std::int64_t>(std::llround(total));
  out = std::chrono::nanoseconds(negative ? -count : count);
  return true;
}

// Below one second a single unit is used, so 1500000 ns is "1.5ms". From there on hours, minutes
// and seconds are combined: 3661.5 seconds leaves 61 minutes and 1.5 seconds, written "1h1m1.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest 64-bit value from overflowing; the 1 is given back
  // in unsigned arithmetic.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto fraction = [](std::uint64_t v, std::uint64_t unit) {
    std::string whole = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest == 0) return whole;
    std::string digits = std::to_string(rest);
    // Restores the leading zeros the remainder lost. For 1050000 with unit 1000000 the rest is
    // "50000"; padded to six digits it is "050000", trimmed "05", and the result "1.05".
    digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return whole + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "us";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  std::uint64_t seconds_ns = u % 60'000'000'000ULL;
  std::uint64_t minutes = u / 60'000'000'000ULL;
  std::string out = sign;
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  // Tests the total minutes rather than the remainder, so full hours keep their zero: two hours
  // give "2h0m0s".
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += fraction(seconds_ns, 1000000000) + "s";
  return out;
}

}  // namespace tessivar::app
