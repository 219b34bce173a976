// The listener the portal runs: one I/O thread and one Acceptor per listening socket, all bound to
// the same port, and the worker pool behind them.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/acceptor.hpp"
#include "http/io_thread.hpp"
#include "http/listen_socket.hpp"
#include "http/listener.hpp"
#include "http/occasional.hpp"
#include "support/log.hpp"

namespace tessivar::http {

namespace {

using boost::system::error_code;

class ThreadedListener final : public Listener {
 public:
  ThreadedListener(Application& app, const ListenOptions& options) : shared_(app, options) {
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

  ~ThreadedListener() override {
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
      acceptors_.push_back(std::make_unique<Acceptor>(*threads_.back(), fd.value, bound, refusals_,
                                                      [this](Error err) { Fail(std::move(err)); }));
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

  // A listening socket failed for good: serving ends and Run() reports it. Any thread.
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

}  // namespace

std::unique_ptr<Listener> MakeThreadedListener(const ListenOptions& options, Application& app, Error& err) {
  auto listener = std::make_unique<ThreadedListener>(app, options);
  err = listener->Open();
  return listener;
}

}  // namespace tessivar::http
