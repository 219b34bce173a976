// The client against a scripted HTTP peer on a local socket: the faults a real daemon shows only
// now and then (a kept-alive connection closed under the client, an answer that never comes).
#include "manager/engine/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace tessivar::manager::engine {
namespace {

// Reads one request (head and Content-Length body); false when the peer closed first.
bool ReadRequest(int fd, std::string* head_out = nullptr) {
  std::string data;
  char buf[4096];
  // `npos` marks that the end of the head has not been seen yet; once set, `need` is the size of
  // the whole request and the head is not parsed again.
  std::size_t need = std::string::npos;
  for (;;) {
    // The search starts over from the first byte after each read, so a blank line split between
    // two reads is still found.
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      std::size_t length = 0;
      // `at < end` keeps a match inside the body from being taken for the header. A request
      // without the header counts as having no body. The prefix is 16 characters long, and stoul
      // stops at the carriage return after the digits.
      if (auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(data.substr(at + 16));
      }
      // The 4 is the blank line itself: a head of 14 characters with a 5-byte body needs 14 + 4 +
      // 5 = 23 bytes.
      need = end + 4 + length;
      if (head_out) *head_out = data.substr(0, end);
    }
    // Bytes past `need` are dropped with the local buffer, so two calls in a row on one connection
    // work only while the client waits for an answer before it sends the next request.
    if (need != std::string::npos && data.size() >= need) return true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// The `!` makes use of write's result, because GCC still warns about an ignored result when it is
// merely cast to void.
void Write(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

// Accepts connections on a socket in a temp dir; each connection is served by the next script.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;

  explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    // The process id separates test processes running at once, the counter the peers within one
    // process, so no two of them bind the same path.
    dir_ = std::filesystem::temp_directory_path() / ("engine-client-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "d.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the constructor returns, so a client may connect at once: the
    // backlog holds its connection until the thread accepts it.
    EXPECT_EQ(::listen(listener_, 8), 0);
    // Connections are served one at a time, and a connection stays open exactly as long as its
    // script runs. After the last script nothing is accepted any more.
    thread_ = std::thread([this] {
      for (auto& script : scripts_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Counted before the script runs, so a client that has an answer in hand finds its
        // connection included in accepted().
        ++accepted_;
        script(fd);
        ::close(fd);
      }
    });
  }
  // Shutting the listener down makes a blocked accept4 fail on Linux, so the thread ends even with
  // scripts left over. The descriptor is closed only after the join because the thread may still
  // be using it. A running script is not interrupted: the join waits for it, so every script has
  // to end by itself.
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  // The fixed API version is what puts "/v1.41" into the request lines the tests compare.
  std::unique_ptr<Client> NewClient(std::chrono::milliseconds request_timeout = std::chrono::seconds(5)) {
    Options options;
    options.host = "unix://" + path_;
    options.api_version = "1.41";
    options.request_timeout = request_timeout;
    auto client = Client::New(options);
    EXPECT_FALSE(client.err) << client.err.text();
    return std::move(client.value);
  }
  int accepted() const { return accepted_; }

 private:
  static inline std::atomic<int> counter_{0};
  std::vector<Script> scripts_;
  std::filesystem::path dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(Client, ChunkedAnswersErrorMessagesAndKeepAlive) {
  // Declared before the peer, so it outlives the thread that fills it. Each head is stored before
  // its answer is written, and the test reads the list only after both calls have returned.
  std::vector<std::string> heads;
  ScriptedPeer peer({[&](int fd) {
    std::string head;
    // A failed ASSERT here leaves only the script, not the test; the connection then closes under
    // the client.
    ASSERT_TRUE(ReadRequest(fd, &head));
    heads.push_back(head);
    // The chunks split the JSON inside a key: 6 bytes `{"NCPU` and 5 bytes `":2}` with a newline,
    // which join to {"NCPU":2}. The zero chunk ends the body, and the connection stays usable for
    // the next request.
    Write(fd, "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\n\r\n6\r\n{\"NCPU\r\n5\r\n\":2}\n\r\n0\r\n\r\n");
    ASSERT_TRUE(ReadRequest(fd, &head));
    heads.push_back(head);
    Write(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
              "{\"message\":\"No such container: abc123\"}\n");
  }});
  auto client = peer.NewClient();
  auto info = client->Call("GET", "/info");
  ASSERT_FALSE(info.err) << info.err.text();
  EXPECT_EQ(info.value.at("NCPU").as_int64(), 2);

  auto missing = client->Call("POST", "/containers/abc123/kill?signal=SIGKILL");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.text(), "error response from daemon (status 404): No such container: abc123");

  // Both requests went over the one kept-alive connection, versioned, with a Content-Length on the
  // empty POST (the daemon refuses a POST without one).
  EXPECT_EQ(peer.accepted(), 1);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /v1.41/info HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("POST /v1.41/containers/abc123/kill?signal=SIGKILL HTTP/1.1\r\n"));
  EXPECT_NE(heads[1].find("Content-Length: 0"), std::string::npos) << heads[1];
}

TEST(Client, StaleKeptAliveConnectionIsReplacedButAnUnansweredPostIsNotRepeated) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  std::atomic<int> posts{0};
  ScriptedPeer peer({
      // Answers, then closes although it promised keep-alive.
      [&](int fd) {
        ASSERT_TRUE(ReadRequest(fd));
        Write(fd, ok);
      },
      [&](int fd) {
        ASSERT_TRUE(ReadRequest(fd));
        Write(fd, ok);
        // Reads the next request (a POST) and closes without a word.
        if (ReadRequest(fd)) ++posts;
      },
  });
  auto client = peer.NewClient();
  ASSERT_FALSE(client->Call("GET", "/_ping").err);
  // Let the close arrive: the idle connection is seen dead and a new one is opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first script has returned by now and its connection is closed, so this call needs the
  // second script's connection.
  ASSERT_FALSE(client->Call("GET", "/_ping").err);
  EXPECT_EQ(peer.accepted(), 2);

  // This goes out on the second connection, which closes after reading it. The client cannot tell
  // whether the daemon acted on the request, so it reports the failure with method and path.
  auto post = client->Call("POST", "/containers/create");
  ASSERT_TRUE(post.err);
  EXPECT_NE(post.err.text().find("POST /v1.41/containers/create"), std::string::npos) << post.err.text();
  // The script counts the POST before it returns and its connection closes, so the count is in
  // place when the close reaches the client.
  EXPECT_EQ(posts.load(), 1);
}

TEST(Client, AnAnswerThatNeverComesEndsAtTheRequestTime) {
  ScriptedPeer peer({[&](int fd) {
    ReadRequest(fd);
    pollfd p{fd, POLLRDHUP, 0};
    ::poll(&p, 1, 5000);  // until the client gives up and closes
  }});
  auto client = peer.NewClient(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto info = client->Call("GET", "/info");
  ASSERT_TRUE(info.err);
  EXPECT_NE(info.err.text().find("no answer within"), std::string::npos) << info.err.text();
  // The bound lies well above the 300 ms limit but below the peer's 5 s poll, so the call must
  // have ended by the client's own limit and not by the peer closing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Client, UnreachableDaemonAndBadHosts) {
  Options options;
  options.host = "unix:///nonexistent/docker.sock";
  // Creating the client does not need the socket to exist; the missing path shows up only in the
  // first call.
  auto client = Client::New(options);
  ASSERT_FALSE(client.err);
  auto ping = client.value->Call("GET", "/_ping");
  ASSERT_TRUE(ping.err);
  EXPECT_EQ(ping.err.text(),
            "cannot connect to the Docker daemon at unix:///nonexistent/docker.sock: No such file or directory");

  // These fail already in New: an unsupported scheme, a socket path or host left empty, and an ssh
  // URL with a query.
  for (const char* host : {"npipe:////./pipe/docker_engine", "unix://", "tcp://", "ssh://h?q"}) {
    options.host = host;
    EXPECT_TRUE(Client::New(options).err) << host;
  }
  options.host = "tcp://127.0.0.1:2376";
  options.tls = true;
  options.cert_path = "/nonexistent";
  // The certificates are read while the client is created, so the error comes without any
  // connection to the host.
  auto tls = Client::New(options);
  ASSERT_TRUE(tls.err);
  EXPECT_TRUE(tls.err.text().starts_with("problem loading TLS material /nonexistent/ca.pem")) << tls.err.text();
}

}  // namespace
}  // namespace tessivar::manager::engine
