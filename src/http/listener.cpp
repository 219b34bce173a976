// Listening sockets, acceptors and I/O threads: where connections start and which thread owns them.
#include "http/listener.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/io_thread.hpp"
#include "http/session.hpp"
#include "support/log.hpp"

namespace tessivar::http {

namespace {

using boost::system::error_code;

Error SystemError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// "host:port", "[v6]:port" or ":port" (every interface).
Result<tcp::endpoint> ParseAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {{}, Error("address " + address + ": missing port")};
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  unsigned short port = 0;
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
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
  return {results.begin()->endpoint(), {}};
}

// A listening socket opened close-on-exec and bound with SO_REUSEPORT, so that every I/O thread
// has its own and the kernel spreads connections over them.
Result<int> OpenListener(const tcp::endpoint& endpoint, bool dual_stack, bool share = true) {
  const int family = endpoint.protocol().family();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, SystemError("socket", errno)};
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (share && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, SystemError("setsockopt SO_REUSEPORT", err)};
  }
  if (family == AF_INET6 && dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      (share && ::listen(fd, 4096) != 0)) {
    const int err = errno;
    ::close(fd);
    return {-1, SystemError("listen tcp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()), err)};
  }
  return {fd, {}};
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
  return ntohs(port);
}

// SO_REUSEPORT lets the I/O threads share one port, but it would as well let a second portal
// join a port this one serves (or the other way round) and split the traffic between them. A
// plain bind first, without SO_REUSEPORT, fails with "address already in use" whenever anyone
// holds the address; the shared sockets are bound right after it is released. Gives the port,
// which the kernel picks when the address asks for port 0.
Result<std::uint16_t> ClaimAddress(const tcp::endpoint& endpoint, bool dual_stack) {
  auto fd = OpenListener(endpoint, dual_stack, false);
  if (fd.err) return {0, fd.err};
  const std::uint16_t port = BoundPort(fd.value);
  ::close(fd.value);
  return {port, {}};
}

class ListenerImpl;

// Accepts on one I/O thread's listening socket. accept4 gives close-on-exec sockets directly.
class Acceptor {
 public:
  Acceptor(ListenerImpl& server, IoThread& thread, int fd, const tcp::endpoint& endpoint)
      : server_(server), thread_(thread), acceptor_(thread.io), backoff_(thread.io), protocol_(endpoint.protocol()) {
    error_code ec;
    acceptor_.assign(protocol_, fd, ec);
  }
  void Start() { Wait(); }
  void Close() {
    error_code ec;
    acceptor_.close(ec);
  }

 private:
  void Wait() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      AcceptReady();
    });
  }
  void AcceptReady();
  void PauseFor(std::chrono::milliseconds delay);
  void Refuse(int fd, const asio::ip::address& peer);

  ListenerImpl& server_;
  IoThread& thread_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  tcp protocol_;
  std::chrono::milliseconds delay_{0};
  bool starved_ = false;  // accepting is paused for want of descriptors; said once per episode
};

// Says once in a while, not once per event, that something keeps happening: an attacker must not
// be able to fill the log.
class Occasional {
 public:
  // True for the first call and then at most once per `every`; `count` gives the calls since.
  bool Due(std::chrono::seconds every, long long& count) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const long long seen = seen_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto last = last_.load(std::memory_order_relaxed);
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every).count();
    if (last != 0 && now - last < step) return false;
    if (!last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
    count = seen;
    seen_.fetch_sub(seen, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<long long> last_{0};
  std::atomic<long long> seen_{0};
};

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(Application& app, const ListenOptions& options) : shared_(app, options) {
    const std::uint64_t descriptors = RaiseDescriptorLimit();
    const std::size_t reserve =
        options.descriptor_reserve > 0
            ? options.descriptor_reserve
            : static_cast<std::size_t>(std::max<std::uint64_t>(256, std::min<std::uint64_t>(descriptors, 1u << 30) / 8));
    shared_.connection_ceiling = ConnectionCeiling(descriptors, reserve);
    app.WatchLanes(shared_.workers);
    log::Debug("connection limits", {{"descriptors", static_cast<long long>(std::min<std::uint64_t>(descriptors, INT64_MAX))},
                                     {"max_connections", static_cast<long long>(shared_.connection_ceiling)},
                                     {"per_address", static_cast<long long>(options.connections_per_address)}});
  }

  Shared& shared() { return shared_; }
  Occasional& refusals() { return refusals_; }

  ~ListenerImpl() override {
    Stop();
    Join();
    for (auto& acceptor : acceptors_) acceptor->Close();
    acceptors_.clear();
    shared_.workers.Join();
    trim_timer_.reset();
  }

  Error Open() {
    auto endpoint = ParseAddress(shared_.options.address);
    if (endpoint.err) return endpoint.err;
    tcp::endpoint bound = endpoint.value;
    const unsigned count = std::max(1u, shared_.options.io_threads);
    const bool any_v6 = bound.address().is_v6() && bound.address().is_unspecified();
    auto claimed = ClaimAddress(bound, any_v6);
    bool dual_stack = any_v6;
    if (claimed.err && any_v6) {
      // No IPv6 on this host: every interface then means every IPv4 interface.
      bound = tcp::endpoint(asio::ip::address_v4::any(), bound.port());
      dual_stack = false;
      claimed = ClaimAddress(bound, false);
    }
    if (claimed.err) return claimed.err;
    // With port 0 the claim picked a free port; every I/O thread's socket joins it there.
    bound.port(claimed.value);
    for (unsigned i = 0; i < count; ++i) {
      auto fd = OpenListener(bound, dual_stack);
      if (fd.err) return fd.err;
      threads_.push_back(std::make_unique<IoThread>(shared_));
      acceptors_.push_back(std::make_unique<Acceptor>(*this, *threads_.back(), fd.value, bound));
    }
    port_ = bound.port();
    return {};
  }

  std::uint16_t Port() const override { return port_; }

  Error Run() override {
    {
      std::lock_guard lock(mu_);
      if (running_ || stopped_) return {};
      running_ = true;
    }
    if (!threads_.empty()) StartTrimming(*threads_.front());
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      IoThread* thread = threads_[i].get();
      acceptors_[i]->Start();
      runners_.emplace_back([thread, i] {
        const std::string name = "tessivar-io" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        auto guard = asio::make_work_guard(thread->io);
        thread->io.run();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || failure_; });
    const Error failure = failure_;
    lock.unlock();
    for (auto& thread : threads_) thread->io.stop();
    Join();
    return failure;
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& thread : threads_) thread->io.stop();
  }

  // A listening socket failed for good: serving ends and Run() reports it.
  void Fail(Error err) {
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::move(err);
    }
    cv_.notify_all();
  }

 private:
  // Every few seconds: once connections fell well below their peak, or a large body was freed,
  // the heap's free pages go back to the system (on a worker, as trimming takes a while).
  void StartTrimming(IoThread& thread) {
    trim_timer_ = std::make_unique<asio::steady_timer>(thread.io);
    ScheduleTrim();
  }
  void ScheduleTrim() {
    trim_timer_->expires_after(std::chrono::seconds(5));
    trim_timer_->async_wait([this](const error_code& ec) {
      if (ec) return;
      const std::size_t now = shared_.connections.total();
      peak_ = std::max(peak_, now);
      const bool dropped = peak_ >= now + 64;
      if (dropped || shared_.trim_wanted.exchange(false, std::memory_order_relaxed)) {
        peak_ = now;
        shared_.workers.Post(Lane::Pages, [] { ReturnFreeMemory(); });
      }
      ScheduleTrim();
    });
  }

  void Join() {
    for (auto& runner : runners_) {
      if (runner.joinable() && runner.get_id() != std::this_thread::get_id()) runner.join();
    }
    runners_.clear();
  }

  Shared shared_;
  Occasional refusals_;
  std::unique_ptr<asio::steady_timer> trim_timer_;
  std::size_t peak_ = 0;
  // Declared after the threads' contexts are gone is not possible, so the order here matters:
  // acceptors use their thread's context and go first (see the destructor).
  std::vector<std::unique_ptr<IoThread>> threads_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  std::vector<std::thread> runners_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopped_ = false;
  Error failure_;
};

void Acceptor::PauseFor(std::chrono::milliseconds delay) {
  backoff_.expires_after(delay);
  backoff_.async_wait([this](const error_code& ec) {
    if (!ec) AcceptReady();
  });
}

void Acceptor::Refuse(int fd, const asio::ip::address& peer) {
  ::close(fd);
  long long count = 0;
  if (server_.refusals().Due(std::chrono::seconds(60), count)) {
    log::Info("too many connections from one address; closing new ones",
              {{"addr", peer.to_string()}, {"refused", count}});
  }
}

void Acceptor::AcceptReady() {
  Shared& shared = thread_.shared;
  while (true) {
    if (shared.connections.total() >= shared.connection_ceiling) {
      // The descriptors left are kept for the connections already open (their relayed requests
      // and files). New clients wait in the kernel's queue until some connection ends.
      if (!starved_) {
        starved_ = true;
        log::Error("connection limit reached; accepting paused until connections end",
                   {{"connections", static_cast<long long>(shared.connections.total())}});
      }
      PauseFor(std::chrono::milliseconds(20));
      return;
    }
    sockaddr_storage peer_address{};
    socklen_t peer_length = sizeof peer_address;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer_address), &peer_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay_ = std::chrono::milliseconds(0);
      if (starved_) {
        starved_ = false;
        log::Info("accepting connections again", {{"connections", static_cast<long long>(shared.connections.total())}});
      }
      asio::ip::address peer;
      if (peer_address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer_address);
        peer = asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
      } else if (peer_address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer_address);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
        peer = asio::ip::address_v6(bytes);
      }
      if (!shared.connections.Acquire(peer)) {
        Refuse(fd, peer);
        continue;
      }
      ConnectionSlot slot(&shared.connections, peer);
      tcp::socket socket(thread_.io);
      error_code ec;
      socket.assign(protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      std::make_shared<Session>(thread_, std::move(socket), std::move(slot))->Start();
      continue;
    }
    const int err = errno;
    switch (err) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        Wait();
        return;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Out of descriptors or memory for now (tunnels and target connections hold descriptors
        // too): wait a little and try again, as connections end. Said once per episode.
        delay_ = std::min(std::chrono::milliseconds(1000),
                          delay_.count() == 0 ? std::chrono::milliseconds(5) : delay_ * 2);
        if (!starved_) {
          starved_ = true;
          log::Error("accept failed; retrying until connections end", {{"err", std::strerror(err)}});
        }
        PauseFor(delay_);
        return;
      }
      default:
        server_.Fail(SystemError("accept", err));
        return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const ListenOptions& options, Application& app) {
  // Writing to a peer that went away must end that connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto server = std::make_unique<ListenerImpl>(app, options);
  if (Error err = server->Open()) return {nullptr, err};
  return {std::move(server), {}};
}

}  // namespace tessivar::http
