// Answers held on a timer before they go out (the tarpit for clients over a cap): what the client
// sees, and that a client which leaves while its answer is held is let go at once.
#include "http/held_answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "test_support.hpp"

namespace tessivar::http::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Response TooMany() {
  Response r;
  r.status = 429;
  r.headers.push_back({"Retry-After", "7"});
  r.body = "slow down\n";
  return r;
}

TEST(HoldAnswer, SendsAfterThePauseOrLetsGoAtOnceWhenAbandoned) {
  boost::asio::io_context io;
  std::optional<Response> delivered;
  auto start = Clock::now();
  auto reply = HoldAnswer(io, 80ms, TooMany(), [&](Response r) { delivered = std::move(r); });
  io.run();
  EXPECT_GE(Clock::now() - start, 80ms);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->status, 429);
  EXPECT_TRUE(reply->Settled());

  // Abandoned (the client left): the timer stops, so the loop has nothing left to wait for, and
  // the answer never goes out.
  io.restart();
  delivered.reset();
  start = Clock::now();
  reply = HoldAnswer(io, 10s, TooMany(), [&](Response r) { delivered = std::move(r); });
  reply->Abandon();
  io.run();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(delivered);
}

// "/held" is answered 429 after `pause`, "/ping" at once.
ScriptedApp Tarpit(std::chrono::milliseconds pause) {
  ScriptedApp app;
  app.route = [pause](const RequestHead& head) {
    Decision d;
    d.kind = Decision::Kind::Respond;
    if (head.Target() == "/held") {
      d.response = TooMany();
      d.respond_after = pause;
    } else {
      d.response.body = "OK\n";
    }
    return d;
  };
  return app;
}

TEST(HeldAnswer, ComesAfterThePauseInOrderAndKeepsTheConnection) {
  ScriptedApp app = Tarpit(300ms);
  RunningListener server(app);
  Client client(server.port());
  auto start = Clock::now();
  auto held = client.Get("/held");
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(held.result_int(), 429);
  EXPECT_EQ(held["Retry-After"], "7");
  EXPECT_EQ(held.body(), "slow down\n");
  EXPECT_TRUE(held.keep_alive());
  EXPECT_EQ(client.Get("/ping").body(), "OK\n") << "the connection is kept";

  // Pipelined: the request behind a held one waits its turn.
  client.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  start = Clock::now();
  EXPECT_EQ(client.Read().result_int(), 429);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(client.Read().body(), "OK\n");
}

bool Pinged(std::uint16_t port) {
  try {
    Client client(port);
    return client.Get("/ping").body() == "OK\n";
  } catch (const std::exception&) {
    return false;  // closed at once: the address still holds its one connection
  }
}

TEST(HeldAnswer, AClientThatLeavesFreesItsConnectionAtOnce) {
  ScriptedApp app = Tarpit(30s);
  ListenOptions options;
  options.connections_per_address = 1;
  RunningListener server(app, options);
  {
    Client leaving(server.port());
    leaving.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Pinged(server.port())) << "while it waits, the address's one connection is taken";
  }
  bool served = false;
  const auto left = Clock::now();
  while (!served && Clock::now() - left < 5s) {
    served = Pinged(server.port());
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served) << "the held answer kept the connection after its client left";
}

}  // namespace
}  // namespace tessivar::http::testing
