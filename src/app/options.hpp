#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::app {

// Everything the command line sets. There is no configuration file.
struct Options {
  bool verbose = false;
  bool version = false;
  std::string address = "127.0.0.1:8000";
  std::int64_t capacity = 5;
  std::int64_t limit = 3;
  std::chrono::nanoseconds expiry = std::chrono::hours(1);
  std::string docker_host;
  bool saml = false;
  std::string saml_cert, saml_key, saml_idp, saml_url;
  // Host of the identity provider's logout page (empty: the host of saml-idp), and the wait after
  // each failed attempt to fetch its metadata at start-up.
  std::string saml_idp_logout;
  std::chrono::nanoseconds saml_idp_wait = std::chrono::seconds(8);
  bool swarm = false;
  std::string swarm_cacert, swarm_cert, swarm_host, swarm_key;
  bool slurm = false;
  // Whose account Slurm jobs run under: "portal" (the portal's own) or "user" (each signed-in
  // user's, through sudo), and the file that maps sign-in names to accounts (empty: none).
  std::string slurm_submit_as = "portal";
  std::string slurm_user_map;
  // The portal is served over https (directly or behind a proxy that terminates TLS): its
  // cookies get the Secure attribute.
  bool secure_cookies = false;
  // Serve environment N on an origin of its own, "N." + this domain (empty: under the portal's own
  // origin, at "/_/N/").
  std::string environment_domain;
  // This portal's label on its workloads (empty: derived from the state file's path).
  std::string instance;
  // Connection limits: how long a request head, an idle kept-alive connection and a pause in a
  // body or answer may last (0: no bound), and the connections one client address may hold.
  std::chrono::nanoseconds head_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(75);
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);
  std::int64_t max_connections_per_address = 512;
  // Sign-in starts (redirects to the identity provider) one client address may make per second,
  // in bursts of ten times as many (0: no cap).
  std::int64_t signin_rate = 5;
  // How long the 429 answer to a start over that cap is held before it goes out (0: at once).
  std::chrono::nanoseconds signin_delay = std::chrono::seconds(1);
  // The folder that holds each user's work folder, mounted into all of the user's environments
  // (empty: environments keep nothing once they end).
  std::string work_root;
  // Lifetimes beyond the fixed expiry (0: off): remove an environment nobody used for this long;
  // let "keep running" extend the expiry, up to this long after creation; warn on the start page
  // this long before either stop.
  std::chrono::nanoseconds idle_stop{0};
  std::chrono::nanoseconds max_lifetime{0};
  std::chrono::nanoseconds warn_before = std::chrono::minutes(10);
  // Path prefixes, put in front of file names as they are (no separator added).
  std::string app_state, app_config, app_data;
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for Invalid: what was wrong, without the usage listing
};

// Options are "-name value", "-name=value" or with two dashes; booleans take a value only after
// "="; reading stops at the first non-option argument or after "--". `args` excludes the program
// name. "-h"/"-help" ask for the usage listing.
ParsedCommandLine ParseCommandLine(std::span<const std::string_view> args);

// The usage listing: one entry per option in alphabetical order with its help text and default.
std::string Usage(std::string_view program);

// Reads a duration such as "90m", "1h30m", "1.5h" or "250ms". Returns false when it does not parse.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds& out);
// Writes a duration as "1h30m0s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tessivar::app
