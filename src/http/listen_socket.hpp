#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "support/error.hpp"

namespace tessivar::http {

// "host:port", "[v6]:port" or ":port" (every interface). A host name is resolved here, once, at
// start-up, before any thread serves.
Result<boost::asio::ip::tcp::endpoint> ParseAddress(const std::string& address);

// A listening socket opened close-on-exec and bound with SO_REUSEPORT (when `share`), so that every
// I/O thread has its own and the kernel spreads connections over them.
Result<int> OpenListener(const boost::asio::ip::tcp::endpoint& endpoint, bool dual_stack, bool share = true);

// SO_REUSEPORT lets the I/O threads share one port, but it would as well let a second portal join a
// port this one serves (or the other way round) and split the traffic between them. A plain bind
// first, without SO_REUSEPORT, fails with "address already in use" whenever anyone holds the
// address; the shared sockets are bound right after it is released. Gives the port, which the
// kernel picks when the address asks for port 0.
Result<std::uint16_t> ClaimAddress(const boost::asio::ip::tcp::endpoint& endpoint, bool dual_stack);

}  // namespace tessivar::http
