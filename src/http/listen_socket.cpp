// Listening sockets: the address parsed, the port claimed, one shared socket per I/O thread.
#include "http/listen_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace tessivar::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Splits at the last colon, so "[::1]:8000" yields host "[::1]" and port "8000". A literal IP
// address is turned into an endpoint without any lookup; only other host text reaches the
// resolver. Failures come back as an error beside an empty endpoint.
Result<tcp::endpoint> ParseAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {{}, Error("address " + address + ": missing port")};
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  unsigned short port = 0;
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit and reports overflow: "80x" fails the end check, 65536
  // the range check, while 0 passes and leaves the choice of port to the kernel.
  if (port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size()) {
    return {{}, Error("address " + address + ": invalid port")};
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {tcp::endpoint(asio::ip::address_v6::any(), port), {}};
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) return {tcp::endpoint(ip, port), {}};
  // A host name: resolved once, here at start-up, before any thread serves.
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, port_text, ec);
  if (ec || results.empty()) return {{}, Error("address " + address + ": " + (ec ? ec.message() : "no address"))};
  // A name with several addresses is served on the first one only.
  return {results.begin()->endpoint(), {}};
}

// On success the caller owns the descriptor and must close it or hand it on; on each error path
// after the socket exists it is closed here.
Result<int> OpenListener(const tcp::endpoint& endpoint, bool dual_stack, bool share) {
  const int family = endpoint.protocol().family();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, SystemError("socket", errno)};
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (share && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return {-1, SystemError("setsockopt SO_REUSEPORT", err)};
  }
  // Lets an IPv6 wildcard socket take IPv4 clients too; it has to be set before bind().
  if (family == AF_INET6 && dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // Without `share` the socket is bound but never listens, which is enough to claim the address.
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      (share && ::listen(fd, 4096) != 0)) {
    const int err = errno;
    ::close(fd);
    return {-1, SystemError("listen tcp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()), err)};
  }
  return {fd, {}};
}

namespace {

// Asks the kernel, since an endpoint with port 0 doesn't hold the port really bound.
std::uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
  return ntohs(port);
}

}  // namespace

Result<std::uint16_t> ClaimAddress(const tcp::endpoint& endpoint, bool dual_stack) {
  auto fd = OpenListener(endpoint, dual_stack, false);
  if (fd.err) return {0, fd.err};
  // Read while the socket is still open, as closing it gives up the port.
  const std::uint16_t port = BoundPort(fd.value);
  ::close(fd.value);
  return {port, {}};
}

}  // namespace tessivar::http
