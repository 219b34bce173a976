// What the server refuses to pass on: request framing that servers behind it could read another
// way, heads with bare line feeds, and the portal's own cookies in either direction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "http/head.hpp"
#include "http/relay/portal_cookies.hpp"
#include "test_support.hpp"

namespace tessivar::http::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

relay::PortalCookies Portal() {
  relay::PortalCookies p;
  p.names = {"user", "token", "msg"};
  p.prefixes = {"saml_"};
  return p;
}

TEST(HeadEnd, FoundOnlyAfterCrLfLinesAndABareLineFeedIsMalformed) {
  struct Case {
    std::string bytes;
    std::size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\r\nHost: h\r\n", std::string_view::npos},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r", std::string_view::npos},
      {"GET / HTTP/1.1\nHost: h\n\n", kBareLineFeed},
      {"GET / HTTP/1.1\r\nHost: h\n\r\n", kBareLineFeed},
      {"GET / HTTP/1.1\r\nHost: h\r\n\n", kBareLineFeed},
  };
  for (const auto& c : cases) {
    std::size_t from = 0;
    EXPECT_EQ(FindHeadEnd(c.bytes, from), c.end) << c.bytes;
  }
  // Arriving a byte at a time finds the same end.
  const std::string whole = "GET / HTTP/1.1\r\nA: b\r\n\r\n";
  std::size_t from = 0, end = std::string_view::npos;
  for (std::size_t n = 1; n <= whole.size() && end == std::string_view::npos; ++n) {
    end = FindHeadEnd(std::string_view(whole).substr(0, n), from);
  }
  EXPECT_EQ(end, whole.size());
}

TEST(PortalCookies, KeptOutOfRelayedCookieFieldsAndEnvironmentsAnswers) {
  const relay::PortalCookies portal = Portal();
  struct Case {
    std::string value, sent;  // "" for no field at all
  } cases[] = {
      {"user=anonymous", ""},
      {"user=anonymous; _xsrf=2|ab; msg=hi", "Cookie: _xsrf=2|ab\r\n"},
      {"a=1; token=eyJ; b=2; saml_x1=t", "Cookie: a=1; b=2\r\n"},
      {"username-abc=1;user=x;  jupyter=2", "Cookie: username-abc=1; jupyter=2\r\n"},  // whole names only
      {"User=1; tokens=2", "Cookie: User=1; tokens=2\r\n"},  // names compare byte for byte
      {"theme=dark", "Cookie: theme=dark\r\n"},
      {" ; ;user=1; ", ""},
  };
  for (const auto& c : cases) {
    std::string out = "GET / HTTP/1.1\r\n";
    relay::AppendCookieFieldWithout(out, "Cookie", c.value, portal);
    EXPECT_EQ(out, "GET / HTTP/1.1\r\n" + c.sent) << c.value;
  }
  for (std::string mine : {"user=x; Path=/", "token=; Max-Age=0", "msg=\"a b\"", "saml_abc=1", " user =x"}) {
    EXPECT_TRUE(relay::SetsPortalCookie(mine, portal)) << mine;
  }
  for (std::string theirs : {"_xsrf=1; Path=/_/7/", "username-7=2", "user", "x=user=1"}) {
    EXPECT_FALSE(relay::SetsPortalCookie(theirs, portal)) << theirs;
  }
}

// A target that takes its secret as a cookie gets the relay's pair in place of the client's pairs
// of that name, after the client's other cookies; the portal's cookies still go.
TEST(RelayCookie, TakesThePlaceOfTheClientsPairsOfItsName) {
  const relay::PortalCookies portal = Portal();
  const std::string own = "vscode-tkn=S3";
  struct Case {
    std::string value, sent;
  } cases[] = {
      {"vscode-tkn=forged", "Cookie: vscode-tkn=S3\r\n"},
      {"a=1; vscode-tkn=forged; b=2; vscode-tkn=again", "Cookie: a=1; b=2; vscode-tkn=S3\r\n"},
      {"user=anonymous; msg=hi", "Cookie: vscode-tkn=S3\r\n"},  // written although nothing else is left
      {"vscode-tkn-x=1; Vscode-tkn=2", "Cookie: vscode-tkn-x=1; Vscode-tkn=2; vscode-tkn=S3\r\n"},  // whole, exact names
      {" ; ", "Cookie: vscode-tkn=S3\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    relay::AppendCookieFieldWithout(out, "Cookie", c.value, portal, own);
    EXPECT_EQ(out, c.sent) << c.value;
  }
  // A later field of the same request: the client's pairs of that name still go, nothing is added.
  std::string later;
  relay::AppendCookieFieldWithout(later, "Cookie", "vscode-tkn=again; b=2", portal, own, /*add_own=*/false);
  EXPECT_EQ(later, "Cookie: b=2\r\n");
  later.clear();
  relay::AppendCookieFieldWithout(later, "Cookie", "vscode-tkn=again", portal, own, /*add_own=*/false);
  EXPECT_EQ(later, "");
}

// A target that answers every request with `answer` and hands over the heads it saw.
struct RecordingTarget {
  explicit RecordingTarget(std::string answer)
      : upstream([this, answer](tcp::socket& socket) {
          std::string leftover;
          while (true) {
            const std::string head = ReadHead(socket, leftover);
            if (head.empty()) return;
            {
              std::lock_guard<std::mutex> lock(mu);
              heads.push_back(head);
            }
            std::size_t length = 0;
            if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoull(head.substr(at + 16));
            if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
              while (leftover.find("0\r\n\r\n") == std::string::npos) {
                char c[256];
                leftover.append(c, socket.read_some(asio::buffer(c)));
              }
              leftover.clear();
            } else {
              ReadExactly(socket, leftover, length);
            }
            WriteAll(socket, answer);
          }
        }) {}
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu);
    return heads;
  }
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptedUpstream upstream;
};

TEST(PortalCookies, TheRelayStripsThemBothWays) {
  RecordingTarget target(
      "HTTP/1.1 200 OK\r\nSet-Cookie: user=mallory; Path=/\r\nSet-Cookie: _xsrf=1; Path=/_/7/\r\n"
      "Set-Cookie: token=forged\r\nContent-Length: 2\r\n\r\nok");
  ScriptedApp app;
  const std::uint16_t port = target.upstream.port();
  app.route = [port](const RequestHead&) { return RelayTo(port); };
  ListenOptions options;
  options.portal_cookies = Portal();
  RunningListener server(app, options);
  Client client(server.port());
  auto response = client.Get("/_/7/lab", "Cookie: user=anonymous; _xsrf=1\r\nCookie: msg=x\r\nCookie: saml_1=t; b=2\r\n");
  EXPECT_EQ(response.result_int(), 200);
  const std::vector<std::string> heads = target.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], HasSubstr("\r\nCookie: _xsrf=1\r\nCookie: b=2\r\n"));
  for (const char* gone : {"user=", "msg=", "saml_", "Cookie: \r\n"}) EXPECT_THAT(heads[0], Not(HasSubstr(gone)));
  std::vector<std::string> set;
  for (const auto& f : response) {
    if (f.name() == boost::beast::http::field::set_cookie) set.emplace_back(f.value());
  }
  EXPECT_THAT(set, ::testing::ElementsAre("_xsrf=1; Path=/_/7/"));
}

// The relay writes one pair of its cookie into the first Cookie field, or a field of its own when
// the client sent none, on plain requests and WebSocket upgrades alike; the client's pairs of that
// name never reach the target.
TEST(RelayCookie, TheRelayPresentsItOnEveryRequestAndUpgrade) {
  RecordingTarget target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ScriptedApp app;
  const std::uint16_t port = target.upstream.port();
  const auto cookie = std::make_shared<const std::string>("vscode-tkn=0123abcd");
  app.route = [port, cookie](const RequestHead&) {
    Decision d = RelayTo(port);
    d.relay_cookie = cookie;
    return d;
  };
  ListenOptions options;
  options.portal_cookies = Portal();
  RunningListener server(app, options);
  {
    Client client(server.port());
    EXPECT_EQ(client.Get("/_/7/").result_int(), 200);
    EXPECT_EQ(client.Get("/_/7/x", "Cookie: user=anonymous; vscode-tkn=forged; a=1\r\nCookie: vscode-tkn=again; b=2\r\n")
                  .result_int(),
              200);
  }
  {
    Client client(server.port());
    client.Send(
        "GET /_/7/socket HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Cookie: vscode-tkn=forged\r\n\r\n");
    client.Read();
  }
  const std::vector<std::string> heads = target.Heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_THAT(heads[0], HasSubstr("\r\nCookie: vscode-tkn=0123abcd\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("\r\nCookie: a=1; vscode-tkn=0123abcd\r\nCookie: b=2\r\n"));
  EXPECT_THAT(heads[2], HasSubstr("\r\nCookie: vscode-tkn=0123abcd\r\n"));
  EXPECT_THAT(heads[2], HasSubstr("\r\nUpgrade: websocket\r\n"));
  for (const std::string& head : heads) {
    for (const char* gone : {"forged", "again", "user="}) EXPECT_THAT(head, Not(HasSubstr(gone))) << head;
    EXPECT_EQ(head.find("vscode-tkn="), head.rfind("vscode-tkn=")) << head;
  }
}

// Raw requests and what the server answers: refusals never reach the target; a chunked body goes
// on under one canonical field.
TEST(Framing, UnclearTransferCodingsAndBareLineFeedsAreRefused) {
  RecordingTarget target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ScriptedApp app;
  const std::uint16_t port = target.upstream.port();
  app.route = [port](const RequestHead&) { return RelayTo(port); };
  RunningListener server(app);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /_/7/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST /_/7/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /_/7/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /_/7/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /_/7/ HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET /_/7/ HTTP/1.1\nHost: h\n\n", 400},
      {"GET /_/7/ HTTP/1.1\r\nHost: h\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    client.Send(c.request);
    const std::string answer = client.ReadToEnd();  // every refusal ends the connection
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.request;
  }
  EXPECT_TRUE(target.Heads().empty());

  Client client(server.port());
  client.Send("POST /_/7/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nab\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "ok");
  const std::vector<std::string> heads = target.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(heads[0], Not(HasSubstr("Chunked")));
}

}  // namespace
}  // namespace tessivar::http::testing
