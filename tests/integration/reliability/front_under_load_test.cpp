// The HTTP front with a hung back end and a full request queue: hundreds of launches, deletions
// and metrics requests waiting at once must not slow the pages, sign-in, static files and /ping,
// and a client that leaves while its launch or deletion waits releases what it held. The real
// listener, web server and queue; the back end is a manager whose totals never come (a hung
// daemon) and nobody takes from the queue (a poll task stuck in a daemon call).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/whitelist/whitelist.hpp"
#include "queue/fifo.hpp"
#include "test_support.hpp"
#include "testing/environment.hpp"
#include "testing/fake_repository.hpp"
#include "testing/log_capture.hpp"
#include "uid/counter.hpp"
#include "web/server.hpp"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A back end whose totals hang until Release(), like a daemon that never answers /info.
class HungManager final : public manager::Manager {
 public:
  void Create(domain::Environment, repository::Repository&) override {}
  domain::Resources GetTotalResources() override {
    std::unique_lock lock(mu_);
    ++calls_;
    released_cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void Poll(queue::Queue<domain::Environment>&, repository::Repository&) override {}
  void Remove(domain::Environment, repository::Repository&) override {}
  Result<manager::RelayTarget> Route(std::int64_t id) override {
    return {{}, Error("no route for environment " + std::to_string(id))};
  }
  std::optional<domain::Status> StatusOf(std::int64_t) override { return std::nullopt; }
  std::string_view Name() const override { return "Hung"; }

  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int calls_ = 0;
};

// One of alice's records, expiring in 2100: the load runs against environments that are alive.
domain::Environment AliveEnv(std::int64_t id, domain::Status status) {
  domain::Environment e = testing::Env(id, "alice", status, "jupyter/scipy", "tiny");
  e.Expiry = Timestamp{4102444800, 0, Timestamp::Zone::UTC, 0};
  return e;
}

// A plain client socket that sends one request and is left waiting (no thread, no event loop).
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The status code of the answer (from its first bytes), waiting up to `wait` for it; 0 when none came.
  int Status(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char head[64] = {};
    const ssize_t n = ::recv(fd_, head, sizeof head - 1, 0);
    if (n < 12) return 0;
    return std::atoi(head + 9);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: portal.test\r\nCookie: user=alice\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kLaunch = Post("/environments", "flavor=jupyter%2Fscipy&allocation=tiny");
std::string Deletion(std::int64_t id) { return Post("/environments/" + std::to_string(id) + "/delete", ""); }
const std::string kMetrics = "GET /metrics HTTP/1.1\r\nHost: portal.test\r\n\r\n";

// Each request kind may need two descriptors per connection in this process (client and server).
int RoomForRequestsOfEachKind(int wanted) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  const long spare = static_cast<long>(files.rlim_cur) - 200;
  return static_cast<int>(std::min<long>(wanted, spare / 6));
}

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FrontUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    domain::Environments stored;
    for (std::int64_t id = 1; id <= 200; ++id) stored.push_back(AliveEnv(id, "running"));
    repo = std::make_unique<fakes::FakeRepository>(stored);
    uid::Counter.store(1000);
    queue.Enqueue(AliveEnv(999, "enqueued"));  // the queue is full; nobody takes from it
    domain::Configuration config;
    config.MaxCapacity = 100000;
    config.MaxPerUserLimit = 100000;
    auto templates = web::TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
    ASSERT_FALSE(templates.err) << templates.err.text();
    server = std::make_unique<web::Server>(config, whitelist, *repo, manager, queue, templates.value,
                                           std::string(TESSIVAR_SOURCE_DIR) + "/deploy/");
    http::ListenOptions options;
    options.worker_threads = 16;
    options.connections_per_address = 0;  // hundreds of clients from one address, on purpose
    listener = std::make_unique<http::testing::RunningListener>(*server, options);
  }

  void TearDown() override {
    // Clients that leave withdraw what they wait for; the totals come back, so every worker ends.
    clients.clear();
    manager.Release();
    EXPECT_TRUE(WaitFor([&] { return queue.InLine() == 0; })) << queue.InLine() << " still in line";
    listener.reset();
  }

  std::string StatusOf(std::int64_t id) { return std::string(repo->Get(id).value.Status.Text()); }

  testing::LogCapture logs;  // the refusals and warnings of hundreds of requests stay out of the output
  queue::FIFO<domain::Environment> queue{1};
  std::unique_ptr<fakes::FakeRepository> repo;
  HungManager manager;
  // alice sends the waiting requests; anonymous, with nothing stored, reads the pages.
  auth::whitelist::Whitelist whitelist{{"anonymous", "alice"}};
  std::unique_ptr<web::Server> server;
  std::unique_ptr<http::testing::RunningListener> listener;
  std::vector<std::unique_ptr<RawClient>> clients;
};

TEST_F(FrontUnderLoad, PagesAnswerFastWhileHundredsOfLaunchesDeletionsAndMetricsWait) {
  const int n = RoomForRequestsOfEachKind(200);
  ASSERT_GE(n, 50) << "too few file descriptors for the test";
  const std::uint16_t port = listener->port();
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>(port, kLaunch));
    clients.push_back(std::make_unique<RawClient>(port, Deletion(i + 1)));
    clients.push_back(std::make_unique<RawClient>(port, kMetrics));
    ASSERT_TRUE(clients.back()->ok());
  }
  ASSERT_TRUE(WaitFor([&] { return queue.InLine() == static_cast<std::size_t>(2 * n); }))
      << queue.InLine() << " launches and deletions waiting for room, wanted " << 2 * n;
  ASSERT_TRUE(WaitFor([&] { return manager.calls() == 1; })) << "one shared call for every metrics request";

  struct Probe {
    const char* target;
    const char* extra;
    int status;
  } probes[] = {
      {"/", "Cookie: user=anonymous\r\n", 200},
      {"/login", "", 303},
      {"/public/css/portal.css", "", 200},
      {"/ping", "", 200},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.target);
    const std::string request =
        "GET " + std::string(probe.target) + " HTTP/1.1\r\nHost: portal.test\r\n" + probe.extra + "\r\n";
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      RawClient client(port, request);
      const int status = client.Status(1000ms);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ASSERT_EQ(status, probe.status) << "0: no answer within a second";
    }
    std::sort(ms.begin(), ms.end());
    const double p99 = ms[ms.size() * 99 / 100];
    std::printf("%s with %d launches, %d deletions and %d metrics requests waiting: median %.2f ms, p99 %.2f ms\n",
                probe.target, n, n, n, ms[ms.size() / 2], p99);
    EXPECT_LT(p99, 50.0) << "median " << ms[ms.size() / 2] << " ms";
  }
  EXPECT_EQ(queue.InLine(), static_cast<std::size_t>(2 * n)) << "every launch and deletion still waits";
}

TEST_F(FrontUnderLoad, WaitingRequestsAnswerOnceQueuedAndLeavingClientsReleaseTheirs) {
  const std::uint16_t port = listener->port();
  RawClient stays(port, kLaunch);
  ASSERT_TRUE(WaitFor([&] { return queue.InLine() == 1; }));
  RawClient leaves_launch(port, kLaunch);
  RawClient leaves_deletion(port, Deletion(7));
  ASSERT_TRUE(WaitFor([&] { return queue.InLine() == 3; }));
  EXPECT_EQ(StatusOf(1001), "enqueued");
  EXPECT_EQ(StatusOf(1002), "enqueued");
  EXPECT_EQ(StatusOf(7), "expunged");

  leaves_launch.Close();
  leaves_deletion.Close();
  ASSERT_TRUE(WaitFor([&] { return queue.InLine() == 1; }, 2s)) << "the leaving clients are noticed at once";
  EXPECT_TRUE(WaitFor([&] { return StatusOf(1002) == "killed" && StatusOf(7) == "running"; }, 2s))
      << StatusOf(1002) << " " << StatusOf(7);

  // Room appears: the launch whose client stayed is queued and answered; the withdrawn ones are not.
  EXPECT_EQ(queue.Dequeue().ID, 999);
  EXPECT_EQ(stays.Status(5000ms), 303);
  EXPECT_EQ(queue.Dequeue().ID, 1001);
  EXPECT_EQ(queue.Len(), 0u);
  EXPECT_EQ(queue.InLine(), 0u);
  EXPECT_EQ(StatusOf(1001), "enqueued");
}

}  // namespace
}  // namespace tessivar
