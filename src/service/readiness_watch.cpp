/*
 * Finds out when a started environment's server begins to answer, and tells the progress board. A
 * background thread runs a round at intervals; a round takes the starting launches from the board,
 * checks them against the store, asks the back end for a route and probes it. The probe is a small
 * HTTP client on non-blocking sockets, where one deadline covers connecting, sending and receiving
 * over all resolved addresses.
 */
#include "service/readiness_watch.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/log.hpp"

namespace tessivar::service {
namespace {

using Steady = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end. Less than a
// millisecond left counts as 0.
int RemainingMs(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True also when poll reports an error or a hang-up; the socket call that follows then finds the
// cause. After a signal the remaining time is computed anew, so interruptions do not lengthen the
// wait.
bool WaitFor(int fd, short events, Steady::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One attempt on one resolved address: connected, request written, a status line read back.
bool AskOnce(const addrinfo& address, const std::string& request, Steady::time_point deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) return false;
  bool answered = false;
  // A block run once, so that each break leads to the close below.
  do {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
      if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, deadline)) break;
      int error = 0;
      socklen_t length = sizeof error;
      // Being writable means the connection attempt has ended, not that it succeeded; SO_ERROR
      // tells which.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) break;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the process.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFor(fd, POLLOUT, deadline)) break;
      } else {
        break;
      }
    }
    // The breaks inside the loop leave just that loop, so a timeout or error is caught here by the
    // unsent rest.
    if (sent < request.size()) break;
    char head[8];
    std::size_t got = 0;
    while (got < sizeof head) {
      const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFor(fd, POLLIN, deadline)) break;
      } else {
        break;  // closed unanswered: a port forwarder whose server is not up yet does this
      }
    }
    // Eight bytes hold "HTTP/1.1"; seven are compared, so the minor version does not matter, nor
    // does the status after it.
    answered = got == sizeof head && std::string_view(head, 7) == "HTTP/1.";
  } while (false);
  ::close(fd);
  return answered;
}

}  // namespace

bool ProbeHTTP(const manager::RelayTarget& target, std::int64_t id, std::chrono::milliseconds timeout) {
  const auto deadline = Steady::now() + timeout;
  std::string host = target.host;
  // The resolver wants an IPv6 literal without brackets, "[::1]" as "::1"; the Host header below
  // keeps them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), target.port.c_str(), &hints, &found) != 0) return false;
  const std::string request = "GET /_/" + std::to_string(id) + "/ HTTP/1.1\r\nHost: " + target.host + ":" +
                              target.port + "\r\nConnection: close\r\n\r\n";
  bool answered = false;
  for (addrinfo* a = found; a && !answered && RemainingMs(deadline) > 0; a = a->ai_next) {
    answered = AskOnce(*a, request, deadline);
  }
  ::freeaddrinfo(found);
  return answered;
}

void WatchStartingOnce(LaunchProgress& progress, manager::Manager& manager, const repository::Repository& repo,
                       const ServingProbe& probe, bool check_workloads) {
  // Starting returns a list by value, so launches can be dropped or marked while it is walked.
  for (const domain::Environment& env : progress.Starting()) {
    // The store is asked before the route and the probe, so a launch being removed is neither
    // marked serving nor checked for a failed workload.
    auto stored = repo.Get(env.ID);
    if (stored.err || !stored.value.Active() || stored.value.Status == domain::Status::Expunged ||
        stored.value.Status == domain::Status::Deleting) {
      progress.Drop(env.ID);
      continue;
    }
    auto route = manager.Route(env.ID);
    if (!route.err && probe(route.value, env.ID)) {
      progress.MarkServing(env.ID);
      continue;
    }
    // Reached without a route as well as without an answer.
    if (check_workloads) manager.CheckStarting(env);
  }
}

void StartReadinessWatch(LaunchProgress& progress, manager::Manager& manager, const repository::Repository& repo,
                         std::chrono::milliseconds interval, ServingProbe probe) {
  std::thread([&progress, &manager, &repo, interval, probe = std::move(probe)] {
    // Counting from 1 puts the first workload check in the fifth round. The interval is the pause
    // between rounds, so slow probes stretch the period.
    for (std::uint64_t round = 1;; ++round) {
      std::this_thread::sleep_for(interval);
      WatchStartingOnce(progress, manager, repo, probe, round % 5 == 0);
    }
  }).detach();
}

}  // namespace tessivar::service
