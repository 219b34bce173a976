#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "manager/engine/dialers.hpp"
#include "support/error.hpp"

namespace tessivar::manager::engine {

// The API version the client speaks unless DOCKER_API_VERSION names another. Without negotiation a
// daemon that serves only older versions answers 400 and the error says so.
inline constexpr const char* DefaultAPIVersion = "1.49";
inline constexpr const char* DefaultDockerHost = "unix:///var/run/docker.sock";

// How to reach one daemon.
struct Options {
  // "unix:///path", "tcp://host:port" or "ssh://[user@]host[:port][/socket-path]".
  std::string host = DefaultDockerHost;
  // Without a leading "v"; empty sends unversioned paths.
  std::string api_version = DefaultAPIVersion;
  // Mutual TLS for tcp:// hosts: ca.pem, cert.pem and key.pem in cert_path. The server's
  // certificate is always verified against ca.pem when TLS is on.
  bool tls = false;
  std::string cert_path;
  // Mutual TLS from three named files instead of cert_path; used when tls_files.ca is set. A file
  // that cannot be loaded fails with "failed to create tls config: ...".
  TLSFiles tls_files;
  // Settle the version before the first request: GET /version, then the lower of the daemon's
  // ApiVersion and api_version. A failed negotiation fails that request and is tried again.
  bool negotiate = false;

  // Time to open a connection (socket connect and TLS handshake; ssh applies its own 30 s).
  std::chrono::milliseconds dial_timeout{30'000};
  // Time for one whole request and its answer. Generous: starting a container can take a while on
  // a loaded daemon, but a daemon that stops answering must not hold the caller for ever.
  std::chrono::milliseconds request_timeout{300'000};
  // Idle keep-alive connections kept for reuse.
  std::size_t max_idle = 4;
  // Largest answer body accepted.
  std::size_t body_limit = 64 * 1024 * 1024;
};

using Getenv = std::function<const char*(const char*)>;

// Reads DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY the way Docker's
// own clients do: TLS when DOCKER_TLS_VERIFY is non-empty or DOCKER_CERT_PATH is set, certificates
// from DOCKER_CERT_PATH or else ~/.docker. Unset or empty variables keep the defaults.
Options OptionsFromEnvironment(const Getenv& getenv);

}  // namespace tessivar::manager::engine
