#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "manager/engine/transport.hpp"
#include "support/error.hpp"

// The transports the client dials: a local socket, plain TCP, TCP with mutual TLS and a child
// process (ssh) speaking HTTP on its standard input and output. Defined in detail/wire.cpp, the one
// file that holds Asio and Beast.
namespace tessivar::manager::engine {

struct TransportLimits {
  std::chrono::milliseconds dial_timeout{30'000};
  std::size_t body_limit = 64 * 1024 * 1024;
};

// The files of a mutual-TLS client: the CA certificates are the only trusted roots, the
// certificate (chain) and key are presented as the client's identity.
struct TLSFiles {
  std::string ca;
  std::string cert;
  std::string key;
};

// The Host header is the daemon's placeholder name for local sockets and ssh, and host:port for TCP.
std::unique_ptr<Dialer> NewUnixDialer(std::string address, std::string path, TransportLimits limits);
std::unique_ptr<Dialer> NewTCPDialer(std::string address, std::string host, std::string port,
                                     TransportLimits limits);
// Mutual TLS: verifies the daemon against files.ca and its host name (or IP address). Fails, with
// "problem loading TLS material <file>, <reason>", when a file cannot be loaded.
Result<std::unique_ptr<Dialer>> NewTLSDialer(std::string address, std::string host, std::string port,
                                             const TLSFiles& files, TransportLimits limits);
// The same with ca.pem, cert.pem and key.pem in one directory (DOCKER_CERT_PATH's layout).
Result<std::unique_ptr<Dialer>> NewTLSDialer(std::string address, std::string host, std::string port,
                                             const std::string& cert_path, TransportLimits limits);
// Every connection is a new child process (argv[0] looked up in PATH).
std::unique_ptr<Dialer> NewCommandDialer(std::string address, std::vector<std::string> argv,
                                         TransportLimits limits);

}  // namespace tessivar::manager::engine
