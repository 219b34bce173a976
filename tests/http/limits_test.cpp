// Time bounds, the per-address cap and requests refused from their head, with bounds short
// enough for a unit test.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "http/limits.hpp"
#include "test_support.hpp"

namespace tessivar::http::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers "/ping" from the head; everything else goes to HandleLater, which echoes what it got.
ScriptedApp PingAndEcho(std::atomic<int>* handled = nullptr) {
  ScriptedApp app;
  app.route = [](const RequestHead& head) {
    Decision d;
    if (head.Target() == "/ping") {
      d.kind = Decision::Kind::Respond;
      d.response.body = "OK\n";
    }
    return d;
  };
  app.handle = [handled](Request r) {
    if (handled) ++*handled;
    Response out;
    out.body = r.method + " " + std::to_string(r.body.size());
    return out;
  };
  return app;
}

ListenOptions ShortBounds(std::chrono::milliseconds head, std::chrono::milliseconds idle,
                          std::chrono::milliseconds progress) {
  ListenOptions options;
  options.bounds.head = head;
  options.bounds.idle = idle;
  options.bounds.progress = progress;
  return options;
}

// Sends `bytes` one piece every `pause`, stopping early when the server has closed.
void Trickle(Client& client, std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    boost::system::error_code ec;
    asio::write(client.socket(), asio::buffer(bytes.substr(at, piece)), ec);
    if (ec) return;
    std::this_thread::sleep_for(pause);
  }
}

// How long the server takes to close a connection that sends nothing more (up to 5 s).
std::chrono::milliseconds TimeToClose(Client& client, Clock::time_point since) {
  EXPECT_TRUE(client.ClosedByServer());
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
}

TEST(TimeBounds, HeadsMustArriveWithinTheirBound) {
  ScriptedApp app = PingAndEcho();
  RunningListener server(app, ShortBounds(400ms, 10s, 10s));
  const std::string head = "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n";
  {
    // A connection that says nothing is bounded from its start.
    const auto start = Clock::now();
    Client silent(server.port());
    const auto took = TimeToClose(silent, start);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
  }
  {
    // Bytes keep coming, but the head is not whole in time: sending does not extend the bound.
    Client slow(server.port());
    const auto start = Clock::now();
    Trickle(slow, "GET /ping HTTP/1.1\r\nHost: h\r\nX-Slow: aaaaaaaaaaaaaaaaaaa", 2, 50ms);
    const auto took = TimeToClose(slow, start);
    EXPECT_LT(took, 3s);
  }
  {
    // A head that arrives in pieces within the bound is served.
    Client pieces(server.port());
    Trickle(pieces, head, 8, 40ms);
    EXPECT_EQ(pieces.Read().body(), "OK\n");
  }
}

TEST(TimeBounds, KeptAliveConnectionsHaveTheirOwnIdleBound) {
  ScriptedApp app = PingAndEcho();
  {
    // Idle longer than the head bound: the head bound only starts with the next request's first byte.
    RunningListener server(app, ShortBounds(300ms, 5s, 10s));
    Client client(server.port());
    EXPECT_EQ(client.Get("/ping").body(), "OK\n");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(client.Get("/ping").body(), "OK\n");
    EXPECT_EQ(client.Get("/handled").body(), "GET 0");
  }
  {
    RunningListener server(app, ShortBounds(5s, 300ms, 10s));
    Client client(server.port());
    EXPECT_EQ(client.Get("/handled").body(), "GET 0");
    const auto took = TimeToClose(client, Clock::now());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(TimeBounds, BodiesMustKeepMoving) {
  std::atomic<int> handled{0};
  ScriptedApp app = PingAndEcho(&handled);
  RunningListener server(app, ShortBounds(5s, 5s, 300ms));
  {
    // Slow but steady: every pause is shorter than the bound, the whole takes longer.
    Client steady(server.port());
    steady.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n");
    Trickle(steady, "0123456789ab", 2, 120ms);
    EXPECT_EQ(steady.Read().body(), "POST 12");
  }
  {
    Client stalled(server.port());
    stalled.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n0123456789");
    const auto took = TimeToClose(stalled, Clock::now());
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(handled.load(), 1);
}

TEST(TimeBounds, RelayedRequestsAreNotHeldToTheHeadBound) {
  ScriptedUpstream upstream([](tcp::socket& socket) {
    std::string leftover;
    if (ReadHead(socket, leftover).empty()) return;
    std::this_thread::sleep_for(900ms);  // longer than every bound of the portal's side
    WriteAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nslow\n");
  });
  ScriptedApp app;
  app.route = [&](const RequestHead&) { return RelayTo(upstream.port()); };
  RunningListener server(app, ShortBounds(300ms, 300ms, 300ms));
  Client client(server.port());
  auto response = client.Get("/_/1/slow");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "slow\n");
}

// A client connection from a chosen loopback address.
std::unique_ptr<tcp::socket> ConnectFrom(asio::io_context& io, const char* source, std::uint16_t port) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  socket->bind(tcp::endpoint(asio::ip::make_address(source), 0));
  socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

std::string Ping(tcp::socket& socket) {
  boost::system::error_code ec;
  static constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(socket, asio::buffer(kPing), ec);
  if (ec) return "write failed";
  std::string in;
  asio::read_until(socket, asio::dynamic_buffer(in), "OK\n", ec);
  return ec ? ec.message() : "OK";
}

TEST(ConnectionCap, OneAddressHoldsAtMostItsShare) {
  ScriptedApp app = PingAndEcho();
  ListenOptions options;
  options.connections_per_address = 3;
  RunningListener server(app, options);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectFrom(io, "127.0.0.2", server.port()));
    EXPECT_EQ(Ping(*held.back()), "OK");
  }
  // The fourth from that address is closed at once, without an answer.
  auto extra = ConnectFrom(io, "127.0.0.2", server.port());
  EXPECT_NE(Ping(*extra), "OK");
  // Another address is not affected.
  auto other = ConnectFrom(io, "127.0.0.1", server.port());
  EXPECT_EQ(Ping(*other), "OK");
  // A slot comes back when a connection ends.
  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto again = ConnectFrom(io, "127.0.0.2", server.port());
    served = Ping(*again) == "OK";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(ConnectionCap, CountsPerAddressAndInAll) {
  ConnectionCounter counter(2);
  const auto a = asio::ip::make_address("10.0.0.1");
  const auto a_mapped = asio::ip::make_address("::ffff:10.0.0.1");
  const auto b = asio::ip::make_address("2001:db8::1");
  EXPECT_TRUE(counter.Acquire(a));
  EXPECT_TRUE(counter.Acquire(a_mapped));  // the same address seen on a dual-stack socket
  EXPECT_FALSE(counter.Acquire(a));
  EXPECT_TRUE(counter.Acquire(b));
  EXPECT_EQ(counter.total(), 3u);
  {
    ConnectionSlot slot(&counter, a);
    ConnectionSlot moved = std::move(slot);
  }  // given back once, though moved
  EXPECT_EQ(counter.From(a), 1u);
  EXPECT_TRUE(counter.Acquire(a));
  EXPECT_EQ(counter.total(), 3u);

  ConnectionCounter uncapped(0);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(uncapped.Acquire(a));
  EXPECT_EQ(uncapped.total(), 1000u);
}

TEST(ConnectionCap, DescriptorsAreRaisedAndAReserveKept) {
  const std::uint64_t limit = RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_EQ(limit, now.rlim_cur == RLIM_INFINITY ? UINT64_MAX : now.rlim_cur);
  EXPECT_EQ(ConnectionCeiling(20000, 2500), 17500u);
  EXPECT_EQ(ConnectionCeiling(300, 256), 44u);
  EXPECT_EQ(ConnectionCeiling(100, 256), 16u);  // still a few, so the server answers at all
}

// What a client that announces a body sees first: the final answer, or "100 Continue".
struct BodyCase {
  const char* target;
  Decision decision;
  bool continue_expected;
  const char* answer;
};

TEST(RefusedFromTheHead, NoContinueAndNoBodyRead) {
  std::atomic<int> handled{0};
  std::string last_body_size;
  ScriptedApp app;
  Decision refused;
  refused.kind = Decision::Kind::Respond;
  refused.response.status = 403;
  Decision without_body;
  without_body.read_body = false;
  Decision with_body;
  const BodyCase cases[] = {
      {"/refused", refused, false, "HTTP/1.1 403"},
      {"/no-body", without_body, false, "HTTP/1.1 200"},
      {"/form", with_body, true, "HTTP/1.1 100 Continue"},
  };
  app.route = [&](const RequestHead& head) {
    for (const BodyCase& c : cases) {
      if (head.Target() == c.target) return c.decision;
    }
    return Decision{};
  };
  app.handle = [&](Request r) {
    ++handled;
    Response out;
    out.body = std::to_string(r.body.size());
    return out;
  };
  RunningListener server(app);
  for (const BodyCase& c : cases) {
    Client client(server.port());
    // 10 MiB announced; not one byte of it is sent before the first answer.
    client.Send(std::string("POST ") + c.target +
                " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10485760\r\n\r\n");
    std::string first;
    boost::system::error_code ec;
    asio::read_until(client.socket(), asio::dynamic_buffer(first), "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << c.target << ": " << ec.message();
    EXPECT_EQ(first.rfind(c.answer, 0), 0u) << c.target << ": " << first;
    if (!c.continue_expected) {
      EXPECT_NE(first.find("Connection: close"), std::string::npos) << first;
      EXPECT_TRUE(client.ClosedByServer()) << c.target;
    }
  }
  EXPECT_EQ(handled.load(), 1);  // "/no-body" ran its handler without the body; "/form" waits for it
}

}  // namespace
}  // namespace tessivar::http::testing
