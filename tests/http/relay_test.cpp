/*
 * Runs requests from a client through a listener to a scripted target and compares the bytes seen
 * at both ends. RelayFixture, or a route function of the test's own, sends requests to the
 * target's port; that target is a ScriptedUpstream, which runs a function for a connection, a
 * LateTarget, which begins to listen late, or a port nobody listens on. Where one side must wait
 * for the other, promises, futures and atomics link the target's thread with the test body.
 * Objects are declared in the order target, application, server, client, so they are destroyed
 * from the client back to the target.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "test_support.hpp"

namespace tessivar::http::testing {
namespace {

namespace bhttp = beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

// A keep-alive target: answers each request with what `answer` returns for its head and body.
std::function<void(tcp::socket&)> KeepAliveTarget(std::function<std::string(const std::string&, const std::string&)> answer) {
  return [answer](tcp::socket& socket) {
    // Lives as long as the connection: what ReadHead takes in beyond one head is the beginning of
    // the body or of the next request.
    std::string leftover;
    while (true) {
      const std::string head = ReadHead(socket, leftover);
      if (head.empty()) return;
      std::size_t length = 0;
      const auto at = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoull stops at the CR. Without the field the
      // body counts as empty, so this target is not for chunked requests.
      if (at != std::string::npos) length = std::stoull(head.substr(at + 16));
      const std::string body = ReadExactly(socket, leftover, length);
      WriteAll(socket, answer(head, body));
    }
  };
}

std::string Ok(std::string_view body, std::string_view extra = "") {
  // `extra` must consist of whole header lines, each ending in CRLF, because the blank line that
  // ends the head follows it directly.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// An application that also notes every target the relay gave up on.
class RelayApp : public ScriptedApp {
 public:
  void RelayTargetUnreachable(std::string_view request_target, std::string_view host,
                              std::string_view port) override {
    // The server's threads add entries while the test's thread reads them, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    unreachable_.push_back(std::string(request_target) + " " + std::string(host) + ":" + std::string(port));
  }
  std::vector<std::string> unreachable() {
    std::lock_guard lock(mu_);
    // The copy is made while the lock is held, so the caller can examine it while new entries are
    // being added.
    return unreachable_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> unreachable_;
};

// Relays every request to the one target.
struct RelayFixture {
  explicit RelayFixture(std::uint16_t target) {
    // The port is captured by value, since the constructor's parameter is gone by the time a
    // request is routed.
    app.route = [target](const RequestHead&) { return RelayTo(target); };
  }
  RelayApp app;
};

std::uint16_t UnusedPort() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so connections to the port are
  // refused as long as no other socket takes it.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

ListenOptions WithStartWindow(std::chrono::milliseconds window) {
  ListenOptions options;
  // A short window lets a test see it run out; one of 10 s shows that something other than the
  // window decided the outcome.
  options.relay_start_window = window;
  return options;
}

// A target whose port refuses connections until it starts listening, `delay` after construction
// (a server still starting). It then answers every request with its body, one request per
// connection.
class LateTarget {
 public:
  explicit LateTarget(std::chrono::milliseconds delay) : port_(UnusedPort()), acceptor_(io_) {
    thread_ = std::thread([this, delay] {
      // The socket is not even open during the sleep, so connection attempts until then are
      // refused instead of being queued.
      std::this_thread::sleep_for(delay);
      acceptor_.open(tcp::v4());
      acceptor_.set_option(tcp::acceptor::reuse_address(true));
      acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      acceptor_.listen();
      // The first accept has to be pending before run(), which returns at once when it has no
      // work.
      Accept();
      io_.run();
    });
  }
  ~LateTarget() {
    // With an accept pending, run() does not return by itself, so stop() comes before the join. If
    // the thread is still in its delay, the join waits for the rest of it, and run() then returns
    // at once because the context is already stopped.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      // Counted before anything is read, so a connection that sends no request is counted too.
      ++connections_;
      std::string leftover;
      boost::system::error_code ignored;
      try {
        const std::string head = ReadHead(socket, leftover);
        std::size_t length = 0;
        if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
          length = std::stoull(head.substr(at + 16));
        }
        // A chunked request has no Content-Length, so its body is not read and the answer is just
        // "late:". "Connection: close" tells the relay not to keep the connection for another
        // request.
        WriteAll(socket, Ok("late:" + ReadExactly(socket, leftover, length), "Connection: close\r\n"));
      } catch (const std::exception&) {
        // the relay went away; nothing to answer
      }
      socket.close(ignored);
      // The next accept starts only after this connection is closed, so connections are served one
      // at a time.
      Accept();
    });
  }

  // The order of the members matters: acceptor_ is built on io_ and has to be destroyed before it.
  std::uint16_t port_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Relay, PassesPathQueryAndHostButNotForwardingOrHopByHopFields) {
  std::promise<std::string> seen;
  ScriptedUpstream target(KeepAliveTarget([&](const std::string& head, const std::string& body) {
    // A promise takes one value only, so this target is good for a single request.
    seen.set_value(head + body);
    // Connection names X-Internal, which makes it a field for this hop only: it must be dropped
    // along with Keep-Alive, while X-Kept passes.
    return Ok("ok", "Connection: keep-alive, X-Internal\r\nX-Internal: 1\r\nKeep-Alive: timeout=5\r\nX-Kept: yes\r\n");
  }));
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  // Connection lists X-Secret, which must go, and Content-Length, which must stay because the
  // target could not find the end of the body without it.
  client.Send(
      "POST /_/7/api/kernels?since=1&bad=%zz;x&b=2 HTTP/1.1\r\n"
      "Host: portal.example:8000\r\n"
      "X-Forwarded-For: 10.1.2.3\r\nX-Forwarded-Host: evil.example\r\nX-Forwarded-Proto: https\r\n"
      "Forwarded: for=10.1.2.3\r\n"
      "Connection: keep-alive, X-Secret, Content-Length\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
      "Proxy-Authorization: Basic eDp5\r\nTE: trailers, deflate\r\n"
      "Cookie: user=anonymous\r\nContent-Length: 5\r\n\r\nhello");
  auto response = client.Read();
  const std::string request = seen.get_future().get();

  // The pair `bad=%zz;x` is removed for its broken escape and semicolon; the pairs around it keep
  // their order.
  EXPECT_THAT(request, ::testing::StartsWith("POST /_/7/api/kernels?since=1&b=2 HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nHost: portal.example:8000\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nCookie: user=anonymous\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Length: 5\r\n"));  // framing survives being named
  EXPECT_THAT(request, HasSubstr("\r\nTE: trailers\r\n"));
  EXPECT_THAT(request, ::testing::EndsWith("\r\n\r\nhello"));
  for (const char* gone : {"X-Forwarded", "Forwarded:", "X-Secret", "Keep-Alive", "Proxy-Authorization",
                           "Connection:", "deflate"}) {
    // The relay sends the target no Connection field at all, which in HTTP/1.1 leaves the
    // connection open.
    EXPECT_THAT(request, Not(HasSubstr(gone)));
  }

  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "ok");
  EXPECT_EQ(response["X-Kept"], "yes");
  EXPECT_EQ(response.count("X-Internal"), 0u);
  EXPECT_EQ(response.count(bhttp::field::keep_alive), 0u);
  // The target sent no Date, so this one was added on the way back.
  EXPECT_FALSE(response[bhttp::field::date].empty());
  EXPECT_TRUE(response.keep_alive());
}

TEST(Relay, PresentsTheEnvironmentsAuthorizationInPlaceOfTheClients) {
  std::promise<std::string> seen;
  ScriptedUpstream target(KeepAliveTarget([&](const std::string& head, const std::string&) {
    seen.set_value(head);
    return Ok("ok");
  }));
  ScriptedApp app;
  const auto secret = std::make_shared<const std::string>("token 0123abcd");
  app.route = [&](const RequestHead&) {
    Decision d = RelayTo(target.port());
    d.relay_authorization = secret;
    return d;
  };
  RunningListener server(app);
  Client client(server.port());
  // Two Authorization fields in different case, one on each side of a harmless field: header names
  // ignore case, so both have to give way to the one secret.
  client.Send(
      "GET /_/7/api/contents HTTP/1.1\r\nHost: portal.example\r\nAuthorization: token forged\r\n"
      "X-Kept: 1\r\nauthorization: Basic eDp5\r\n\r\n");
  auto response = client.Read();
  const std::string request = seen.get_future().get();

  EXPECT_EQ(response.result_int(), 200);
  EXPECT_THAT(request, HasSubstr("\r\nAuthorization: token 0123abcd\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nX-Kept: 1\r\n"));
  for (const char* gone : {"forged", "Basic"}) EXPECT_THAT(request, Not(HasSubstr(gone)));
  // One field only: a second one could be read in place of the portal's.
  EXPECT_EQ(request.find("uthorization:"), request.rfind("uthorization:"));
}

TEST(Relay, ReusesConnectionsToTheTarget) {
  ScriptedUpstream target(KeepAliveTarget([](const std::string&, const std::string&) { return Ok("x"); }));
  RelayFixture f(target.port());
  ListenOptions options;
  // With one I/O thread the expected count does not depend on how the clients are spread over
  // threads.
  options.io_threads = 1;
  RunningListener server(f.app, options);
  for (int c = 0; c < 3; ++c) {
    Client client(server.port());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Get("/_/1/").body(), "x");
  }
  // 3 clients with 5 requests each make 15 answers over one connection, so it outlives the client
  // it was opened for.
  EXPECT_EQ(target.connections(), 1);
}

TEST(Relay, RecoversWhenTheTargetDropsAPooledConnection) {
  // Each connection serves one answer (without saying so) and is then closed by the target.
  ScriptedUpstream target([](tcp::socket& socket) {
    std::string leftover;
    if (ReadHead(socket, leftover).empty()) return;
    WriteAll(socket, Ok("once"));
  });
  RelayFixture f(target.port());
  ListenOptions options;
  options.io_threads = 1;
  RunningListener server(f.app, options);
  Client client(server.port());
  // From the second request on, the relay may pick a connection that the target has already
  // closed. It must then use a new one, without the client seeing an error.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.Get("/_/1/").body(), "once") << i;
  // Quickly after: the pooled connection may not have been seen closing yet.
  Client quick(server.port());
  EXPECT_EQ(quick.Get("/_/1/").body(), "once");
  EXPECT_EQ(quick.Get("/_/1/").body(), "once");
}

TEST(Relay, StreamsChunkedResponsesPieceByPiece) {
  std::promise<void> first_piece_arrived;
  auto arrived = first_piece_arrived.get_future();
  ScriptedUpstream target([&](tcp::socket& socket) {
    std::string leftover;
    ReadHead(socket, leftover);
    // The chunk extension and the trailer are there to show that the relay passes the chunked
    // framing through instead of building its own.
    WriteAll(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n5;ext=1\r\nfirst\r\n");
    arrived.wait();  // the rest only once the client has the first piece
    WriteAll(socket, "6\r\nsecond\r\n0\r\nX-Sum: 11\r\n\r\n");
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  client.Send("GET /_/1/stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  char chunk[1024];
  // A chunk's closing CRLF goes along with the next chunk's header; the data itself comes at once.
  while (got.find("first") == std::string::npos) {
    // read_some fills `chunk` and returns the count before append copies that many bytes. It
    // throws when the connection ends, so the loop cannot spin on a closed socket.
    got.append(chunk, client.socket().read_some(asio::buffer(chunk)));
  }
  // A relay that collected the whole answer first would never let the loop above end: the target
  // sends the rest only after this signal.
  first_piece_arrived.set_value();
  while (got.find("X-Sum: 11\r\n\r\n") == std::string::npos) {
    got.append(chunk, client.socket().read_some(asio::buffer(chunk)));
  }
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\n5;ext=1\r\nfirst\r\n6\r\nsecond\r\n0\r\nX-Sum: 11\r\n\r\n"));

}

TEST(Relay, StreamsChunkedRequestBodies) {
  std::promise<std::string> first;
  std::promise<void> client_may_finish;
  auto may_finish = client_may_finish.get_future();
  ScriptedUpstream target([&](tcp::socket& socket) {
    std::string leftover;
    const std::string head = ReadHead(socket, leftover);
    // "abc" may have come in together with the head, so `leftover` is checked before anything more
    // is read.
    while (leftover.find("abc") == std::string::npos) {
      char c[256];
      leftover.append(c, socket.read_some(asio::buffer(c)));
    }
    // At this point the client has not sent its last chunks, so a relay that waited for the whole
    // body would never get the target here.
    first.set_value(head + leftover);
    client_may_finish.set_value();
    while (leftover.find("0\r\n\r\n") == std::string::npos) {
      char c[256];
      leftover.append(c, socket.read_some(asio::buffer(c)));
    }
    // The body is returned with its chunk sizes still in it, so the client can compare the framing
    // byte for byte.
    WriteAll(socket, Ok(leftover));
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  client.Send("PUT /_/1/api/contents/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  EXPECT_THAT(first.get_future().get(), HasSubstr("Transfer-Encoding: chunked\r\n\r\n3\r\nabc"));
  may_finish.wait();
  client.Send("2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
}

TEST(Relay, AnswersBadGatewayOnceTheStartWindowHasPassed) {
  const std::uint16_t closed_port = UnusedPort();
  RelayFixture f(closed_port);
  RunningListener server(f.app, WithStartWindow(std::chrono::milliseconds(400)));
  Client client(server.port());
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto response = client.Get("/_/1/lab?x=1");
  const double waited = SecondsSince(start);
  auto again = client.Get("/_/1/");  // the connection is still usable
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.result_int(), 502);
  EXPECT_EQ(response.body(), "");
  // The lower bound shows that the relay did not give up at the first refusal; the upper one only
  // leaves room for a slow machine.
  EXPECT_GE(waited, 0.4);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(again.result_int(), 502);
  EXPECT_THAT(log, HasSubstr("ERROR could not relay request to environment target=http://127.0.0.1:" +
                             std::to_string(closed_port)));
  EXPECT_THAT(log, HasSubstr("refused"));
  const std::string port = std::to_string(closed_port);
  // One entry for each failed request, in order, however often the relay tried to connect while
  // the window was open.
  EXPECT_THAT(f.app.unreachable(),
              ::testing::ElementsAre("/_/1/lab?x=1 127.0.0.1:" + port, "/_/1/ 127.0.0.1:" + port));
}

// A server still starting: the request waits for it instead of failing. A whole body goes out
// again unchanged, and the connection carries on with the next request.
TEST(Relay, WaitsForATargetThatStartsListeningLater) {
  struct Case {
    std::string request;
    std::string body;
  };
  // In the third case the target does not read the chunked body, so "late:" alone is the expected
  // answer.
  const Case cases[] = {
      {"GET /_/1/ HTTP/1.1\r\nHost: h\r\n\r\n", "late:"},
      {"POST /_/1/api HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "late:hello"},
      {"POST /_/1/api HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "late:"},
  };
  for (const Case& c : cases) {
    // Each case gets a new target, because only one that is not listening yet makes the request
    // wait. It opens after 1 s, well within the window of 10 s.
    LateTarget target(std::chrono::milliseconds(1000));
    RelayFixture f(target.port());
    RunningListener server(f.app, WithStartWindow(std::chrono::seconds(10)));
    Client client(server.port());
    client.Send(c.request);
    auto response = client.Read();
    EXPECT_EQ(response.result_int(), 200) << c.request;
    EXPECT_EQ(response.body(), c.body) << c.request;
    // The target closed the first connection after its answer, so this request needs a new one to
    // the target while the client's own is kept.
    EXPECT_EQ(client.Get("/_/1/next").body(), "late:") << c.request;
    // Refused attempts that end in success are not reported as an unreachable target.
    EXPECT_THAT(f.app.unreachable(), ::testing::IsEmpty());
  }
}

TEST(Relay, TriesAgainWhenTheTargetResetsBeforeAnswering) {
  std::atomic<int> resets{2};
  ScriptedUpstream target([&resets](tcp::socket& socket) {
    std::string leftover;
    if (ReadHead(socket, leftover).empty()) return;
    // fetch_sub returns the value before the subtraction: 2 and 1 cause a reset, 0 lets the third
    // connection answer.
    if (resets.fetch_sub(1) > 0) {
      socket.set_option(asio::socket_base::linger(true, 0));  // close with a reset
      socket.close();
      return;
    }
    WriteAll(socket, Ok("up"));
  });
  RelayFixture f(target.port());
  RunningListener server(f.app, WithStartWindow(std::chrono::seconds(10)));
  Client client(server.port());
  EXPECT_EQ(client.Get("/_/1/").body(), "up");
  // Two resets and one answer. The target had read the whole head each time, so the relay repeats
  // this GET even after it was delivered.
  EXPECT_EQ(target.connections(), 3);
}

TEST(Relay, DoesNotWaitWithARequestWhoseBodyIsStillComing) {
  RelayFixture f(UnusedPort());
  RunningListener server(f.app, WithStartWindow(std::chrono::seconds(10)));
  Client client(server.port());
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // 11 of the 100 announced bytes are sent and no more follow, so the relay has no whole body that
  // it could send again later.
  client.Send("POST /_/1/upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly a part");
  auto response = client.Read();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.result_int(), 502);
  // Far below the window of 10 s: the request fails without waiting for the target to start.
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_THAT(f.app.unreachable(), ::testing::SizeIs(1));
}

TEST(Relay, StopsWaitingWhenTheClientLeaves) {
  LateTarget target(std::chrono::milliseconds(600));
  RelayFixture f(target.port());
  RunningListener server(f.app, WithStartWindow(std::chrono::seconds(10)));
  {
    Client client(server.port());
    client.Send("GET /_/1/ HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client leaves after about 100 ms, while the target begins to listen only at 600 ms, so
    // the relay must notice the departure during its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Held on, the request would reach the target at its next try after 750 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // The target has been listening for well over a second by now, so a request still being retried
  // would have been counted.
  EXPECT_EQ(target.connections(), 0);
  // A client that stays is still served.
  Client staying(server.port());
  EXPECT_EQ(staying.Get("/_/1/").body(), "late:");
}

TEST(Relay, ClosesTheClientWhenTheTargetBreaksOffMidResponse) {
  ScriptedUpstream target([](tcp::socket& socket) {
    std::string leftover;
    ReadHead(socket, leftover);
    // 10 of 1000 bytes, then the connection ends. The status has already gone to the client and
    // cannot become a 502, so only closing tells it that the answer is incomplete.
    WriteAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b");
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  client.Send("GET /_/1/ HTTP/1.1\r\nHost: h\r\n\r\n");
  // ReadToEnd takes the raw bytes, since an answer that never becomes complete cannot be parsed as
  // a message.
  const std::string got = client.ReadToEnd();
  EXPECT_THAT(got, HasSubstr("Content-Length: 1000\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nonly ten b"));
}

TEST(Relay, HeadAnswersCarryNoBody) {
  ScriptedUpstream target(KeepAliveTarget([](const std::string& head, const std::string&) {
    // The length describes what a GET would return. A relay that waited for 1234 bytes here would
    // hang or swallow the next answer.
    if (head.rfind("HEAD", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    return Ok("after");
  }));
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  client.Send("HEAD /_/1/file HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = client.Read(true);
  EXPECT_EQ(head[bhttp::field::content_length], "1234");
  EXPECT_EQ(client.Get("/_/1/").body(), "after");
}

TEST(Relay, PassesInterimAnswersAhead) {
  ScriptedUpstream target([](tcp::socket& socket) {
    std::string leftover;
    const std::string head = ReadHead(socket, leftover);
    // Without the Expect field the target leaves unanswered, so the test also fails if the relay
    // strips it.
    if (head.find("Expect: 100-continue\r\n") == std::string::npos) return;
    WriteAll(socket, "HTTP/1.1 100 Continue\r\n\r\n");
    // The client sends these 4 bytes only after it has seen the 100, so holding that back until
    // the final answer would stall both ends.
    const std::string body = ReadExactly(socket, leftover, 4);
    WriteAll(socket, Ok("got " + body));
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  client.Send("PUT /_/1/f HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    char c;
    // One byte at a time, so that nothing after the blank line is taken from the socket; Read has
    // to find the final answer whole.
    client.socket().read_some(asio::buffer(&c, 1));
    interim += c;
  }
  // An exact comparison: the interim answer gets no Date or other field on its way.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("data");
  EXPECT_EQ(client.Read().body(), "got data");
}

TEST(Relay, SpeaksHttp10ToOldClientsAndRelaysBodiesThatEndWithTheConnection) {
  std::promise<std::string> seen;
  ScriptedUpstream target([&](tcp::socket& socket) {
    std::string leftover;
    seen.set_value(ReadHead(socket, leftover));
    WriteAll(socket, "HTTP/1.0 200 OK\r\n\r\nuntil the end");  // no length: the body ends with the connection
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  client.Send("GET /_/1/old HTTP/1.0\r\nHost: portal.test\r\n\r\n");
  const std::string got = client.ReadToEnd();
  // The request goes on in the client's own version, not raised to HTTP/1.1.
  EXPECT_THAT(seen.get_future().get(), ::testing::StartsWith("GET /_/1/old HTTP/1.0\r\n"));
  // With neither a length nor chunks, the end of the connection is the only mark of the body's
  // end, so the client must be told of it.
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nuntil the end"));
}

// A WebSocket echo target built on Beast.
std::function<void(tcp::socket&)> WebSocketEcho() {
  return [](tcp::socket& socket) {
    // The stream works on a reference, so the socket still belongs to the caller when this object
    // goes away.
    beast::websocket::stream<tcp::socket&> ws(socket);
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept();
    beast::flat_buffer buffer;
    while (true) {
      boost::system::error_code ec;
      ws.read(buffer, ec);
      // A close frame ends the loop here as well: Beast answers it inside read() and then reports
      // an error.
      if (ec) return;
      ws.binary(ws.got_binary());
      ws.write(buffer.data());
      // read() appends to the buffer, so without this the next echo would begin with the previous
      // message.
      buffer.consume(buffer.size());
    }
  };
}

TEST(Relay, TunnelsWebSocketsWithLargeFrames) {
  ScriptedUpstream target(WebSocketEcho());
  RelayFixture f(target.port());
  RunningListener server(f.app);
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.read_message_max(64 * 1024 * 1024);
  ws.handshake("portal.test", "/_/1/api/kernels/k/channels");
  // All three messages pass through the same tunnel, so bytes lost or left over from one would
  // upset the next.
  for (const std::size_t size : {std::size_t(1), std::size_t(70000), std::size_t(8 * 1024 * 1024)}) {
    std::string message(size, '\0');
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 7);
    ws.binary(true);
    ws.write(asio::buffer(message));
    beast::flat_buffer echoed;
    ws.read(echoed);
    EXPECT_EQ(echoed.size(), size);
    // Compared inside EXPECT_TRUE so that a failure does not print 8 MiB twice.
    EXPECT_TRUE(beast::buffers_to_string(echoed.data()) == message) << size;
  }
  // The close handshake runs through the tunnel too: close() returns once the target's close frame
  // has come back.
  boost::system::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// After a 101 the tunnel carries raw bytes: a client that streams a large upload and then ends
// its side must see every byte reach the target before the end is passed on, and the target's
// answer must still come back through the half that stays open.
TEST(Relay, TunnelPassesEveryByteBeforeTheEndOfOneSide) {
  constexpr std::size_t kSize = 32 * 1024 * 1024 + 123;
  ScriptedUpstream target([](tcp::socket& socket) {
    std::string leftover;
    if (ReadHead(socket, leftover).empty()) return;
    WriteAll(socket, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n");
    // A slow reader at first: the relay's writes back up, so the client's end arrives while the
    // relay still holds bytes for this side.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::uint64_t sum = 0;
    std::size_t count = 0;
    // Bytes that arrived with the head already belong to the upload, and the count would fall
    // short without them.
    for (const char c : leftover) sum = sum * 31 + static_cast<unsigned char>(c), ++count;
    char chunk[16384];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      // The client's end of stream is the expected way out; it must come only after the last byte.
      if (ec) break;
      // Multiplying by 31 at each step makes the sum depend on the order, so swapped bytes show as
      // well as lost ones. It wraps modulo 2^64 in the same way on both sides.
      for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(chunk[i]);
      count += n;
    }
    WriteAll(socket, std::to_string(count) + " " + std::to_string(sum));
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  client.Send("GET /_/1/raw HTTP/1.1\r\nHost: portal.test\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n");
  std::string upload(kSize, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    // The shifted index changes the pattern every 512 bytes, so a block that is repeated or out of
    // place alters the sum.
    upload[i] = static_cast<char>((i * 131) ^ (i >> 9));
    sum = sum * 31 + static_cast<unsigned char>(upload[i]);
  }
  // The upload goes out from another thread while this one reads, as a browser would.
  std::thread sender([&] {
    asio::write(client.socket(), asio::buffer(upload));
    // Ends only the sending half. The receiving half stays open for the count and sum that the
    // target sends after it has seen the end.
    client.socket().shutdown(tcp::socket::shutdown_send);
  });
  const std::string got = client.ReadToEnd();
  // Joined before the checks, since the thread uses `upload` and `client` by reference.
  sender.join();
  EXPECT_THAT(got, HasSubstr("101 Switching Protocols"));
  // The result must follow the 101 head directly: 33554555 as the count, then the same sum as
  // computed here.
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + std::to_string(kSize) + " " + std::to_string(sum)));
}

// Many tunnels share an I/O thread's readiness list: one whose client resets ends alone (its target
// connection is closed too), and the others keep carrying bytes and end in order.
TEST(Relay, TunnelsEndOneByOneWhileTheOthersRunOn) {
  constexpr int kTunnels = 40;
  std::atomic<int> ended{0};
  ScriptedUpstream target([&ended](tcp::socket& socket) {
    std::string leftover;
    if (ReadHead(socket, leftover).empty()) return;
    WriteAll(socket, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n");
    // Tunnel bytes that were read together with the head would otherwise never be echoed.
    if (!leftover.empty()) WriteAll(socket, leftover);
    char chunk[4096];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      WriteAll(socket, std::string_view(chunk, n));
    }
    ++ended;
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTunnels; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    // The upgrade requests all go out before any answer is read, so the 40 tunnels exist side by
    // side.
    clients.back()->Send("GET /_/1/raw HTTP/1.1\r\nHost: portal.test\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n");
  }
  // One per client: tunnel bytes that came in with the 101 head are kept here, and ReadExactly
  // takes them first.
  std::vector<std::string> leftovers(kTunnels);
  for (int i = 0; i < kTunnels; ++i) {
    EXPECT_THAT(ReadHead(clients[i]->socket(), leftovers[i]), HasSubstr("101 Switching Protocols"));
  }
  const auto echo = [&](int i, const std::string& word) {
    clients[i]->Send(word);
    EXPECT_EQ(ReadExactly(clients[i]->socket(), leftovers[i], word.size()), word) << i;
  };
  for (int i = 0; i < kTunnels; ++i) echo(i, "first " + std::to_string(i));
  // Every other client resets its connection.
  for (int i = 0; i < kTunnels; i += 2) {
    // A linger time of zero turns close() into a reset, so the relay meets an error instead of an
    // orderly end.
    clients[i]->socket().set_option(asio::socket_base::linger(true, 0));
    clients[i]->socket().close();
  }
  for (int round = 0; round < 3; ++round) {
    // The words differ by tunnel and round, as in "again 302" for client 3 in round 2, so bytes
    // crossing over from another tunnel would show.
    for (int i = 1; i < kTunnels; i += 2) echo(i, "again " + std::to_string(i * 100 + round));
  }
  // Both waits below share this one deadline, so together they cannot take more than about 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ended.load() < kTunnels / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended.load(), kTunnels / 2);  // the reset clients' targets, and only those
  // The others end in order: the end of each client's stream reaches its target, whose end comes back.
  for (int i = 1; i < kTunnels; i += 2) {
    clients[i]->socket().shutdown(tcp::socket::shutdown_send);
    // Each echo has been read in full, so nothing but the end of the stream may be left.
    EXPECT_EQ(clients[i]->ReadToEnd(), "") << i;
  }
  while (ended.load() < kTunnels && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended.load(), kTunnels);
}

// While the application is still finding a request's target (a back end rebuilding its routes
// after a restart), the request waits off the I/O thread and is asked about again: it is relayed
// once the target is known, and answered with the application's own answer when the wait's bound
// passes first. Other connections on the same thread are served meanwhile.
TEST(Relay, HoldsARequestWhoseTargetIsStillBeingFound) {
  ScriptedUpstream target(KeepAliveTarget([](const std::string& head, const std::string&) {
    // Searching from index 4 skips the space after "GET" and finds the one after the target,
    // giving "GET /_/7/lab". It suits three-letter methods only.
    return Ok(head.substr(0, head.find(' ', 4)));
  }));
  std::atomic<int> asks{0};
  const int found_at = 4;  // the route appears at the fourth ask
  ScriptedApp app;
  app.route = [&](const RequestHead& head) {
    const bool never = head.Target() == "/_/9/lab";
    // The order of the conditions keeps the count exact: "/_/7/other" is relayed without being
    // counted, "/_/7/lab" is counted here, and "/_/9/lab" stops at `!never` and is counted on the
    // next line.
    if (head.Target() == "/_/7/other" || (!never && ++asks >= found_at)) return RelayTo(target.port());
    if (never) ++asks;
    Decision later;
    later.kind = Decision::Kind::RelayLater;
    // This answer travels with the decision and is what the client gets if the wait runs out.
    later.response.status = 500;
    return later;
  };
  ListenOptions options;
  options.io_threads = 1;
  options.relay_route_wait = std::chrono::milliseconds(400);
  RunningListener server(app, options);

  Client found(server.port());
  auto response = found.Get("/_/7/lab", "Content-Type: text/plain\r\n");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "GET /_/7/lab");
  // Exactly four asks: once the target is known, the application is not asked again for this
  // request.
  EXPECT_EQ(asks.load(), found_at);
  // The connection goes on as usual after a held request.
  EXPECT_EQ(found.Get("/_/7/other").body(), "GET /_/7/other");

  // No request is under way here, so the counter can start afresh for the second part.
  asks = 0;
  Client waiting(server.port());
  const auto start = std::chrono::steady_clock::now();
  waiting.Send("GET /_/9/lab HTTP/1.1\r\nHost: portal.example\r\n\r\n");
  // The only I/O thread is free while that request waits.
  Client other(server.port());
  EXPECT_EQ(other.Get("/_/7/other").body(), "GET /_/7/other");
  auto refused = waiting.Read();
  EXPECT_EQ(refused.result_int(), 500);
  EXPECT_GE(SecondsSince(start), 0.4);
  // Asked again a handful of times, not in a spin.
  EXPECT_GT(asks.load(), 2);
  // The answer took at least 400 ms, so fewer than 20 asks means a pause between them.
  EXPECT_LT(asks.load(), 20);
  EXPECT_TRUE(refused.keep_alive());
  EXPECT_EQ(waiting.Get("/_/7/other").body(), "GET /_/7/other");
}

TEST(Relay, StreamsLargeBodiesWithoutHoldingThem) {
  constexpr std::size_t kSize = 100 * 1024 * 1024;
  ScriptedUpstream target([](tcp::socket& socket) {
    std::string leftover;
    while (true) {
      const std::string head = ReadHead(socket, leftover);
      if (head.empty()) return;
      if (head.rfind("GET", 0) == 0) {
        WriteAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
        const std::string block(1 << 20, 'd');
        for (std::size_t sent = 0; sent < kSize; sent += block.size()) WriteAll(socket, block);
        continue;
      }
      // Part of the body may have been read along with the head; those bytes are already in
      // `leftover` and are not awaited again.
      std::size_t left = kSize - leftover.size();
      leftover.clear();
      std::vector<char> sink(1 << 20);
      while (left > 0) left -= socket.read_some(asio::buffer(sink.data(), std::min(left, sink.size())));
      WriteAll(socket, Ok("received"));
    }
  });
  RelayFixture f(target.port());
  RunningListener server(f.app);
  Client client(server.port());
  // Any GET to this target returns the full 100 MiB, and Get holds it in memory. Doing that once
  // up front opens the connections and creates the first buffers before the measurement.
  ASSERT_EQ(client.Get("/_/1/warm-up").result_int(), 200);
  // Comes after the warm-up, whose large body would otherwise set a peak that hides later growth.
  ResetPeakRss();
  const std::size_t before = PeakRss();

  client.Send("POST /_/1/upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  const std::string block(1 << 20, 'u');
  // Client, relay and target share this process and its peak, so the test itself sends 1 MiB at a
  // time instead of building the whole body.
  for (std::size_t sent = 0; sent < kSize; sent += block.size()) client.Send(block);
  EXPECT_EQ(client.Read().body(), "received");

  client.Send("GET /_/1/download HTTP/1.1\r\nHost: h\r\n\r\n");
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Lifts Beast's default limit on bodies, which 100 MiB exceeds.
  parser.body_limit(boost::none);
  // Uses the client's own buffer, so that bytes already read from the connection are not lost to
  // this parser.
  bhttp::read_header(client.socket(), client.buffer(), parser);
  std::vector<char> sink(1 << 20);
  std::size_t received = 0;
  while (!parser.is_done()) {
    // Pointer and size must be set again for each read, because the parser moves them on as it
    // fills the sink.
    parser.get().body().data = sink.data();
    parser.get().body().size = sink.size();
    boost::system::error_code ec;
    bhttp::read(client.socket(), client.buffer(), parser, ec);
    // need_buffer only says that the sink is full, which is expected many times in a body of this
    // size.
    if (ec && ec != bhttp::error::need_buffer) FAIL() << ec.message();
    // After a read, `size` holds the unused room: with 1048576 bytes offered and 1000 left,
    // 1047576 were received.
    received += sink.size() - parser.get().body().size;
  }
  EXPECT_EQ(received, kSize);
  const std::size_t grown = PeakRss() - before;
  // Either body held whole would add about 100 MiB, so 24 MiB leaves room for the test's own
  // blocks and the socket handling, but not for that.
  EXPECT_LT(grown, 24u * 1024 * 1024) << "peak RSS grew by " << grown;
}

}  // namespace
}  // namespace tessivar::http::testing
