// The Swarm manager against an Engine API that stops answering: every call about one environment
// hangs. The manager's calls carry a deadline, so the hung call gives up and the task thread it
// held goes on to the other environments' creations.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/engine/client.hpp"
#include "manager/swarm/swarm.hpp"
#include "testing/fake_repository.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::manager::swarm {
namespace {

using tessivar::testing::LogCapture;

// Plays an Engine API over HTTP on a Unix socket and runs the real client and manager against it.
// An acceptor thread gives each connection its own thread in Serve, which reads one whole request
// at a time, undoes its percent-encoding and picks the answer by the text it finds. The mutex
// guards the stop flag, the count of hung requests and the list of connection threads. The test
// queues two creations, drains the manager, and then looks at the count, the store, the log and
// the route.
std::string Decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign: "%3D" is read as hexadecimal 3D,
    // which is 61, and gives "=". A percent sign too close to the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// An Engine API on a local socket, one thread per connection. Environment 2's service is created
// and runs at once; any request that names environment 1 is read and never answered.
class HangingEngine {
 public:
  HangingEngine() {
    // The process ID in the name keeps test processes that run at the same time from sharing a
    // socket.
    dir_ = std::filesystem::temp_directory_path() / ("hung-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "e.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The shutdown of the listener in the destructor makes accept4 fail, which is how this
        // loop ends.
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        connections_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~HangingEngine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // The flag is set under the lock before this call, so a thread in Serve either sees it when it
    // tests the condition or is woken here.
    stop_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor adds to connections_, so it has to end before the loop below walks that vector.
    acceptor_.join();
    // A thread waiting in read ends when its client closes the connection, not through the flag.
    // The engine must therefore outlive the client, which is why the test declares it first.
    for (auto& t : connections_) t.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  std::string Host() const { return "unix://" + path_; }
  int hung() {
    std::lock_guard lock(mu_);
    return hung_;
  }

 private:
  void Serve(int fd) {
    std::string data;
    char buf[8192];
    for (;;) {
      // One request: its head and a Content-Length body.
      std::size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return Close(fd);
        data.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      if (auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(data.substr(at + 16));
      }
      while (data.size() < end + 4 + length) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return Close(fd);
        data.append(buf, static_cast<std::size_t>(n));
      }
      const std::string request = Decoded(data.substr(0, end + 4 + length));
      // What follows the request stays in the buffer as the start of the next one on the same
      // connection.
      data.erase(0, end + 4 + length);
      // The first text comes from a label filter in the query, the second from a creation's body.
      // The first is a prefix match, so an ID such as 10 would hang as well.
      if (request.find("tessivar.id=1") != std::string::npos ||
          request.find("\"tessivar.id\":\"1\"") != std::string::npos) {
        std::unique_lock lock(mu_);
        ++hung_;
        // The connection stays open without a byte of answer until the destructor, so the client's
        // call can end only by its own deadline.
        stop_.wait(lock, [this] { return stopping_; });
        return Close(fd);
      }
      std::string body = "[]";
      int status = 200;
      if (request.starts_with("POST") && request.find("/services/create") != std::string::npos) {
        status = 201;
        body = R"({"ID":"svc2"})";
      } else if (request.find("/services?") != std::string::npos) {
        body = R"([{"ID":"svc2","Spec":{"Labels":{"tessivar.id":"2"}},)"
               R"("Endpoint":{"Ports":[{"TargetPort":8888,"PublishedPort":30002}]},)"
               R"("ServiceStatus":{"RunningTasks":1,"DesiredTasks":1}}])";
      }
      // The exact length lets the client find the end of the body while the connection stays open
      // for its next request.
      const std::string answer = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(fd, answer.data(), answer.size());
    }
  }
  static void Close(int fd) { ::close(fd); }

  std::filesystem::path dir_;
  std::string path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  int hung_ = 0;
  std::vector<std::thread> connections_;
};

TEST(SwarmHungEngine, AHungCallEndsAtItsDeadlineAndOtherCreationsGoOn) {
  HangingEngine engine;
  Settings settings;
  settings.threads = 1;  // the worst case: the hung call holds the only task thread
  settings.poll_interval = std::chrono::milliseconds(2);
  settings.max_polls = 5;
  settings.engine_call_limit = std::chrono::milliseconds(300);
  // As NewSwarm builds it, on a local socket without TLS.
  engine::Options options = ClientOptions(engine.Host(), "", "", "", settings);
  options.tls = false;
  // This engine has no answer of its own for a version question and would send back an empty list,
  // so the version is fixed instead.
  options.negotiate = false;
  options.api_version = "1.41";
  auto client = engine::Client::New(options);
  ASSERT_FALSE(client.err) << client.err.text();
  Swarm swarm("tcp://127.0.0.1:2376", engine::NewServiceAPI(std::move(client.value)), settings);

  fakes::FakeRepository repo;
  domain::Environment hung{1, "alice", "jupyter/scipy", domain::Status::Enqueued, {}, "tiny"};
  domain::Environment other{2, "bob", "jupyter/scipy", domain::Status::Enqueued, {}, "tiny"};
  repo.Create(hung);
  repo.Create(other);
  LogCapture log;
  // The hanging environment goes first, so the second creation has to wait for the single thread
  // to come free.
  swarm.HandleLater(hung, repo);
  swarm.HandleLater(other, repo);
  swarm.Drain();

  // One hung request means that the creation was not sent again after its deadline passed.
  EXPECT_EQ(engine.hung(), 1);
  EXPECT_EQ(repo.Get(1).value.Status, domain::Status::Creating);
  EXPECT_TRUE(log.Has("ERROR", "failed to create swarm service")) << log.Text();
  EXPECT_EQ(repo.Get(2).value.Status, domain::Status::Running) << log.Text();
  auto route = swarm.Route(2);
  ASSERT_FALSE(route.err) << route.err.text();
  // The host comes from the address given to Swarm, not from the socket the client talks to; the
  // port is the published one in the service listing.
  EXPECT_EQ(route.value.URL(), "http://127.0.0.1:30002");
}

}  // namespace
}  // namespace tessivar::manager::swarm
