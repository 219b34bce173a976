/*
 * Drives a real listener over loopback sockets and checks from the client's end how requests are
 * framed, bounded, handed to the application and answered. A test scripts an application with a
 * route or handle function, starts a RunningListener on it and talks through a Client, either with
 * Get or with raw bytes given to Send and parsed by Read. The application is declared before the
 * server that refers to it, so the server is destroyed first. The two tests at the end call Listen
 * directly to see it fail.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "test_support.hpp"

namespace tessivar::http::testing {
namespace {

namespace bhttp = beast::http;

// Answers every request through HandleLater with "<method> <target> <body size>".
ScriptedApp EchoApp() {
  ScriptedApp app;
  app.handle = [](Request r) {
    Response out;
    // The suffix tells a body that was cut at the limit from one that is exactly that long, since
    // both report the same size.
    out.body = r.method + " " + r.target + " " + std::to_string(r.body.size()) + (r.body_too_large ? " too-large" : "");
    return out;
  };
  return app;
}

TEST(Listener, KeepsConnectionsAliveAsTheClientAsks) {
  ScriptedApp app = EchoApp();
  RunningListener server(app);
  {
    Client client(server.port());
    // All three requests use one connection, so a server that closed after an answer would fail
    // the second Get as well as the keep_alive check.
    for (const char* target : {"/a", "/b?x=1", "/c"}) {
      auto response = client.Get(target);
      EXPECT_EQ(response.result_int(), 200);
      EXPECT_EQ(response.body(), std::string("GET ") + target + " 0");
      EXPECT_TRUE(response.keep_alive());
    }
  }
  // HTTP/1.1 keeps the connection unless the client says close; HTTP/1.0 closes it unless the
  // client asks for keep-alive.
  const struct {
    std::string request;
    bool closes;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    client.Send(c.request);
    auto response = client.Read();
    EXPECT_EQ(response.body(), "GET /x 0");
    EXPECT_EQ(!response.keep_alive(), c.closes) << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

// What Route learnt reaches the worker with the request, whether the body is read or not, and a
// pipelined request gets its own.
TEST(Listener, CarriesWhatRouteLearntToTheWorker) {
  ScriptedApp app;
  app.route = [](const RequestHead& head) {
    Decision d;
    // The GET goes to the worker with read_body off and the POST with it on, so both ways to the
    // handler must carry the routed data.
    d.read_body = head.Method() == "POST";
    d.routed.route = head.Method() == "POST" ? 7 : 3;
    // Offset and size select a piece of the target: in "/e/42/x" two characters from index 3 give
    // "42", in "/e/17" they give "17".
    d.routed.capture_at = 3;
    d.routed.capture_size = 2;
    d.routed.user = std::string(head.Header("X-User"));
    return d;
  };
  app.handle_routed = [](Request r, const Routed& routed) {
    Response out;
    // The capture is stored as a position, not as text, so it has to be read from the target of
    // the same request.
    out.body = std::to_string(routed.route) + " " + std::string(routed.Capture(r.target)) + " " +
               routed.user.value_or("-") + " " + r.body;
    return out;
  };
  RunningListener server(app);
  Client client(server.port());
  // Both requests go out in one write. If routed data were shared between them, "ann" or "42"
  // could turn up in the second answer.
  client.Send("POST /e/42/x HTTP/1.1\r\nHost: h\r\nX-User: ann\r\nContent-Length: 3\r\n\r\nabc"
              "GET /e/17 HTTP/1.1\r\nHost: h\r\nX-User: bob\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "7 42 ann abc");
  EXPECT_EQ(client.Read().body(), "3 17 bob ");
}

TEST(Listener, AnswersOversizedHeadsWith431) {
  ScriptedApp app = EchoApp();
  RunningListener server(app);
  // A 60 KiB cookie passes and one of 70 KiB does not, so the limit on heads lies between the two;
  // the test does not pin the exact value.
  Client fits(server.port());
  EXPECT_EQ(fits.Get("/", "Cookie: " + std::string(60 * 1024, 'c') + "\r\n").result_int(), 200);

  Client client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(70 * 1024, 'c') + "\r\n\r\n");
  auto response = client.Read();
  EXPECT_EQ(response.result_int(), 431);
  EXPECT_FALSE(response.keep_alive());
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(Listener, BoundsBodiesForHandlers) {
  ScriptedApp app = EchoApp();
  RunningListener server(app);
  // Taken from the default options rather than written out, so the boundary cases below follow a
  // change of the default.
  const std::size_t limit = ListenOptions{}.body_limit;
  {
    Client client(server.port());
    // Exactly the limit still counts as whole: no suffix in the answer, and the connection stays
    // open for the next request.
    client.Send("POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n" +
                std::string(limit, 'x'));
    auto response = client.Read();
    EXPECT_EQ(response.body(), "POST /form " + std::to_string(limit));
    EXPECT_TRUE(response.keep_alive());
    // Chunks of 3 and 2 bytes give a body of 5; the size lines and the final empty chunk are not
    // part of it.
    client.Send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "POST /chunked 5");
  }
  Client client(server.port());
  // One byte over the limit: the handler still runs, with the first `limit` bytes and
  // body_too_large set, and the connection is not kept.
  client.Send("POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n" +
              std::string(limit + 1, 'x'));
  auto response = client.Read();
  EXPECT_EQ(response.body(), "POST /form " + std::to_string(limit) + " too-large");
  EXPECT_FALSE(response.keep_alive());
}

TEST(Listener, DerivesContentTypeAndFraming) {
  ScriptedApp app;
  app.handle = [](Request r) {
    Response out;
    if (r.target == "/html") out.body = "<!DOCTYPE html><title>x</title>";
    if (r.target == "/text") out.body = "OK\n";
    if (r.target == "/typed") {
      out.body = "{}";
      out.headers.push_back({"Content-Type", "application/json"});
    }
    if (r.target == "/empty") out.status = 403;
    if (r.target == "/inject") {
      // The CR and the LF each become a space, hence the two spaces expected below. The value
      // stays on one line and cannot begin a second header field.
      out.headers.push_back({"X-Note", "a\r\nSet-Cookie: stolen=1"});
      // A field name may not contain a space, so this field is dropped whole instead of being
      // repaired.
      out.headers.push_back({"Bad Name", "x"});
    }
    return out;
  };
  RunningListener server(app);
  Client client(server.port());
  const struct {
    const char* target;
    int status;
    const char* type;  // nullptr: no Content-Type at all
  } cases[] = {
      {"/html", 200, "text/html; charset=utf-8"},
      {"/text", 200, "text/plain; charset=utf-8"},
      {"/typed", 200, "application/json"},
      {"/empty", 403, nullptr},
  };
  for (const auto& c : cases) {
    auto response = client.Get(c.target);
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    if (c.type == nullptr) {
      EXPECT_EQ(response.count(bhttp::field::content_type), 0u) << c.target;
    } else {
      EXPECT_EQ(response[bhttp::field::content_type], c.type) << c.target;
    }
    EXPECT_EQ(response[bhttp::field::content_length], std::to_string(response.body().size()));
    EXPECT_FALSE(response[bhttp::field::date].empty());
  }
  auto injected = client.Get("/inject");
  EXPECT_EQ(injected.count(bhttp::field::set_cookie), 0u);
  EXPECT_EQ(injected["X-Note"], "a  Set-Cookie: stolen=1");
  EXPECT_EQ(injected.count("Bad Name"), 0u);
}

TEST(Listener, StreamsFileBodies) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("tessivar-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The length is no round block size and the pattern repeats every 23 bytes, so a block that is
  // shifted, lost or sent twice changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the server opens it.
  std::ofstream(dir / "small.css") << "body{}";
  std::ofstream(dir / "big.txt", std::ios::binary) << big;

  ScriptedApp app;
  app.handle = [&](Request r) {
    Response out;
    const bool small = r.target == "/small";
    const std::uint64_t length = small ? 6 : big.size() - 100;
    // The big file is served from offset 100 to its end: 3145735 - 100 = 3145635 bytes.
    out.file = Response::FileBody{(dir / (small ? "small.css" : "big.txt")).string(), small ? 0u : 100u, length};
    if (small) out.headers.push_back({"Content-Type", "text/css"});
    // The handler leaves the status alone, so the 404 expected below has to come from the listener
    // when it cannot open the file.
    if (r.target == "/missing") out.file->path = (dir / "nope").string();
    return out;
  };
  RunningListener server(app);
  Client client(server.port());
  auto small = client.Get("/small");
  EXPECT_EQ(small.body(), "body{}");
  EXPECT_EQ(small[bhttp::field::content_type], "text/css");
  auto large = client.Get("/big");
  EXPECT_EQ(large.body().size(), big.size() - 100);
  EXPECT_TRUE(large.body() == big.substr(100));
  EXPECT_EQ(large[bhttp::field::content_type], "text/plain; charset=utf-8");
  client.Send("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // The answer to a HEAD names a length but carries no bytes, so the reader is told not to wait
  // for a body.
  auto head = client.Read(true);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(big.size() - 100));
  EXPECT_EQ(client.Get("/missing").result_int(), 404);
  std::filesystem::remove_all(dir);
}

TEST(Listener, RespondDecisionSkipsShortBodiesAndKeepsTheConnection) {
  ScriptedApp app;
  app.route = [](const RequestHead& head) {
    Decision d;
    d.kind = Decision::Kind::Respond;
    d.response.status = head.Target() == "/denied" ? 303 : 200;
    if (d.response.status == 303) d.response.headers.push_back({"Location", "/"});
    return d;
  };
  RunningListener server(app);
  Client client(server.port());
  // The application answers from the head alone, yet the ten body bytes have to be consumed, or
  // they would be parsed as the start of "/next".
  client.Send("POST /denied HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  auto first = client.Read();
  EXPECT_EQ(first.result_int(), 303);
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(client.Get("/next").result_int(), 200);

  Client big(server.port());
  // Only 7 of 100000000 bytes are sent. The answer must not wait for the rest, and the connection
  // is given up rather than drained.
  big.Send("POST /denied HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\npartial");
  auto refused = big.Read();
  EXPECT_EQ(refused.result_int(), 303);
  EXPECT_FALSE(refused.keep_alive());
}

TEST(Listener, BlockingHandlersDoNotHoldUpTheIoThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ScriptedApp app;
  app.route = [](const RequestHead& head) {
    Decision d;
    if (head.Target() == "/ping") {
      d.kind = Decision::Kind::Respond;
      d.response.body = "OK\n";
    }
    return d;
  };
  app.handle = [&](Request) {
    std::unique_lock lock(mu);
    // The predicate covers a release that comes before the wait begins. On the only I/O thread
    // this wait would keep "/ping" from being answered.
    cv.wait(lock, [&] { return release; });
    return Response{};
  };
  ListenOptions options;
  options.io_threads = 1;
  RunningListener server(app, options);
  Client blocked(server.port());
  blocked.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  Client other(server.port());
  EXPECT_EQ(other.Get("/ping").body(), "OK\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(blocked.Read().result_int(), 200);
}

TEST(Listener, SocketsAreCloseOnExec) {
  ScriptedApp app = EchoApp();
  RunningListener server(app);
  Client client(server.port());
  // A completed exchange guarantees that the accepted connection is open when the descriptors are
  // listed.
  ASSERT_EQ(client.Get("/").result_int(), 200);
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (fd == client.socket().native_handle()) continue;  // the test's own client
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(sockets, 3);  // two listeners and the accepted connection
}

TEST(Listener, ListenFailuresComeBackAsErrors) {
  ScriptedApp app;
  // A port held by a socket without SO_REUSEPORT cannot be shared.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Three ways to fail: a port already taken, an address without a port, and a port above 65535.
  for (const std::string& address : {"127.0.0.1:" + std::to_string(holder.local_endpoint().port()),
                                    std::string("127.0.0.1"), std::string("127.0.0.1:99999")}) {
    ListenOptions options;
    options.address = address;
    auto result = Listen(options, app);
    EXPECT_TRUE(result.err) << address;
    EXPECT_EQ(result.value, nullptr);
  }
}

TEST(Listener, ASecondServerOnTheSameAddressIsRefused) {
  ScriptedApp app;
  RunningListener first(app);
  ListenOptions options;
  options.address = "127.0.0.1:" + std::to_string(first.port());
  auto second = Listen(options, app);
  // ASSERT, because the next check reads the error's text.
  ASSERT_TRUE(second.err) << "a second server shared the port";
  EXPECT_NE(second.err.text().find("already in use"), std::string::npos) << second.err.text();
}

}  // namespace
}  // namespace tessivar::http::testing
