// Sign-in starts and the assertion consumer run on a lane of their own, within two caps answered
// on the I/O thread: starts per client address (429) and the lane's length (503).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "http/responses.hpp"
#include "server_fixture.hpp"
#include "testing/sync_reply.hpp"
#include "web/sign_in_limit.hpp"

namespace tessivar::web {
namespace {

using testing::FieldOf;
using namespace std::chrono_literals;

// An IPv4 address in its IPv4-mapped form, ::ffff:192.0.2.last. Two of them differ only in byte
// 15, so a bucket keyed by the first 64 bits alone would throw every IPv4 client together.
http::ClientAddress V4(std::uint8_t last) {
  http::ClientAddress a;
  a.bytes[10] = a.bytes[11] = 0xff;
  a.bytes[12] = 192;
  a.bytes[13] = 0;
  a.bytes[14] = 2;
  a.bytes[15] = last;
  return a;
}

// Bytes 0 to 7 are the /64 network and bytes 8 to 15 the host: V6(1, 99) is 2001:0:0:1::63.
// Changing the second argument therefore stays within one network.
http::ClientAddress V6(std::uint8_t network, std::uint8_t host) {
  http::ClientAddress a;
  a.bytes[0] = 0x20;
  a.bytes[1] = 0x01;
  a.bytes[7] = network;
  a.bytes[15] = host;
  return a;
}

TEST(SignInLimit, BurstThenRefillPerAddressAndIPv6ByItsNetwork) {
  SignInLimit limit(2, 4);
  // Take is given the time, so the test moves the clock by hand and never sleeps.
  const auto t0 = SignInLimit::Clock::time_point{} + 1h;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limit.Take(V4(1), t0)) << i;
  // An empty result admits the start; a value refuses it and tells how long to wait. The wait here
  // is 1s although a start is back after 500ms at 2/s: Retry-After counts in whole seconds.
  auto wait = limit.Take(V4(1), t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 1s);
  EXPECT_FALSE(limit.Take(V4(2), t0)) << "another address has its own bucket";
  EXPECT_FALSE(limit.Take(V4(1), t0 + 500ms)) << "one start back after half a second at 2/s";
  // Half a second at 2/s earned exactly one start, which the call above took. The refused call at
  // t0 cost nothing, or that one would have been refused too.
  EXPECT_TRUE(limit.Take(V4(1), t0 + 500ms));

  // Two hosts of one /64 share a bucket; another /64 does not.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limit.Take(V6(1, static_cast<std::uint8_t>(i)), t0));
  EXPECT_TRUE(limit.Take(V6(1, 99), t0));
  EXPECT_FALSE(limit.Take(V6(2, 99), t0));

  // A rate of 0 switches the cap off: a thousand starts at one instant all pass.
  SignInLimit off(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(off.Take(V4(1), t0));
}

TEST(SignInLimit, ManyAddressesStayInTheTableAndOnlyLoosenTheCap) {
  // The third argument bounds the table to sixteen buckets.
  SignInLimit limit(1, 2, 16);
  const auto t0 = SignInLimit::Clock::time_point{} + 1h;
  EXPECT_FALSE(limit.Take(V4(1), t0));
  EXPECT_FALSE(limit.Take(V4(1), t0));
  EXPECT_TRUE(limit.Take(V4(1), t0));
  // Thousands of other addresses pass through sixteen buckets; the first address is at worst
  // pushed out and starts afresh, never refused more.
  for (int i = 0; i < 4000; ++i) {
    // The counter has to go into the network bytes, since hosts of one /64 share a bucket. Byte 7
    // holds its low eight bits and byte 6 the rest, so i = 300 gives 1 and 44, and no two of the
    // 4000 addresses meet.
    http::ClientAddress other = V6(static_cast<std::uint8_t>(i), 0);
    other.bytes[6] = static_cast<std::uint8_t>(i >> 8);
    EXPECT_FALSE(limit.Take(other, t0 + 1ms)) << i;
  }
  // The burst is 2. A newcomer to a crowded table must not inherit the spent count of an address
  // it displaces.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(limit.Take(V4(3), t0 + 2ms)) << "a new address gets its whole burst";
}

// A sign-in with a token "ok", else a start that redirects; its endpoints answer "served".
class FakeSignIn final : public auth::Authentication {
 public:
  // The whole Cookie header is compared, so a second cookie beside the token would count as signed
  // out. The user set here is the owner of environment 1 in SetUp.
  Verdict Judge(const http::RequestHead& head, auth::Context& ctx) override {
    ++judged;
    if (head.Header("Cookie") == "token=ok") {
      ctx.user = "anonymous";
      return {};
    }
    return {Verdict::Kind::SignIn, {}};
  }
  // The target is copied into Location so that a test can tell which request the start was made
  // for.
  http::Response StartSignIn(const http::RequestHead& head) override {
    ++started;
    http::Response r = http::Status(302);
    r.headers.push_back({"Location", "https://idp.example.org/sso?for=" + std::string(head.Target())});
    return r;
  }
  // Sees the head only, so it can refuse before a body is read. Any cookie at all gets past it.
  std::optional<http::Response> Screen(const http::RequestHead& head) override {
    if (head.Header("Cookie").empty()) return http::Status(403);
    return std::nullopt;
  }
  http::Response Logout(const http::Request&) override { return http::Status(302); }
  // Echoes target and body, which lets a test prove that the body reached the endpoint.
  http::Response ServeHTTP(const http::Request& request) override {
    http::Response r;
    r.body = "served " + request.target + " " + request.body;
    return r;
  }
  std::string UserFromContext(const auth::Context& ctx) const override { return ctx.user.value_or(""); }
  std::string_view Name() const override { return "SAML"; }

  // Both counters only grow; tests take a copy before a step and compare afterwards to see whether
  // that step judged or started anything.
  std::atomic<int> judged{0};
  std::atomic<int> started{0};
};

// A lane load set by hand: the tests fill the sign-in lane by writing a number, while the other
// lanes report empty.
class FixedLoad final : public http::LaneLoad {
 public:
  std::size_t Holding(http::Lane lane) const override { return lane == http::Lane::SignIn ? sign_in : 0; }
  std::size_t sign_in = 0;
};

class AddressedHead final : public http::RequestHead {
 public:
  AddressedHead(std::string method, std::string target, std::vector<http::Field> fields, http::ClientAddress client)
      : head_(std::move(method), std::move(target), fields), fields_(std::move(fields)), client_(client) {}
  std::string_view Method() const override { return head_.Method(); }
  std::string_view Target() const override { return head_.Target(); }
  std::string_view Header(std::string_view name) const override { return head_.Header(name); }
  void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    head_.ForEachHeader(visit);
  }
  http::ClientAddress Client() const override { return client_; }

 private:
  // Must stay declared before fields_: members are initialised in declaration order, so head_ gets
  // its copy of the fields before they are moved away. Swapped, head_ would receive an empty
  // vector.
  testing::FakeHead head_;
  std::vector<http::Field> fields_;
  http::ClientAddress client_;
};

// Plays both sides of the server on the test's own thread: Decide is the I/O thread's part and
// Work the worker's, so a test can check what happened between the two.
class SignInLane : public ::testing::Test {
 protected:
  void SetUp() override {
    auto templates = TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null server.
    ASSERT_FALSE(templates.err) << templates.err.text();
    server = std::make_unique<Server>(domain::Configuration{}, auth, repo, manager, *queue, templates.value,
                                      std::string(TESSIVAR_SOURCE_DIR) + "/deploy/");
    // The load is read at each decision, not copied: tests change load.sign_in later and expect
    // the next Decide to follow.
    server->WatchLanes(load);
    // Environment 1 needs both its owner and a route for a signed-in request below /_/1/ to be
    // relayed.
    repo.Create(testing::Env(1, "anonymous", "running"));
    manager.SetRoute(1, {"http", "127.0.0.1", "8888"});
  }

  // Calls that name no client all come from V4(1) and so draw on one bucket.
  http::Decision Decide(const std::string& method, const std::string& target, std::vector<http::Field> fields = {},
                        http::ClientAddress client = V4(1)) {
    return server->Route(AddressedHead(method, target, std::move(fields), client));
  }

  // The worker's part of a Handle decision, as the HTTP server runs it.
  http::Response Work(http::Decision d, const std::string& method, const std::string& target,
                      std::vector<http::Field> fields = {}, std::string body = {}) {
    http::Request request;
    request.method = method;
    request.target = target;
    request.headers = std::move(fields);
    // The body is handed on only if the decision asked for it, so a wrong read_body shows up as an
    // empty body at the endpoint.
    if (d.read_body) request.body = std::move(body);
    auto reply = std::make_shared<testing::SyncReply>();
    // The reply is examined as soon as this returns, so the answer has to be given within the
    // call.
    server->HandleLater(std::move(request), std::move(d.routed), reply);
    EXPECT_TRUE(reply->Answer()) << method << " " << target;
    // The expectation above does not stop the test, so a missing answer becomes status 0, which no
    // test expects.
    return reply->Answer().value_or(http::Response{0, {}, {}, std::nullopt});
  }

  // The server is declared last and therefore destroyed first, while the objects it was given
  // still exist.
  FakeSignIn auth;
  fakes::FakeRepository repo;
  fakes::FakeManager manager;
  std::unique_ptr<EnvironmentQueue> queue = queue::NewFIFO<domain::Environment>(8);
  FixedLoad load;
  std::unique_ptr<Server> server;
};

TEST_F(SignInLane, StartsGoToTheSignInLaneWithoutTheirBodyAndAreAnsweredThere) {
  for (auto [method, target] : {std::pair{"GET", "/"}, {"GET", "/environments"}, {"GET", "/_/1/lab"},
                                {"POST", "/environments"}}) {
    const int started = auth.started;
    http::Decision d = Decide(method, target);
    ASSERT_EQ(d.kind, http::Decision::Kind::Handle) << method << " " << target;
    EXPECT_EQ(d.lane, http::Lane::SignIn) << target;
    // This holds for the POST as well: a redirect to the identity provider has no use for the
    // body.
    EXPECT_FALSE(d.read_body) << target;
    EXPECT_EQ(auth.started, started) << "nothing is signed on the I/O thread";
    // On the worker: the start's answer, whatever the route, without judging the request again.
    const int judged = auth.judged;
    // The verdict reached in Route travels with the decision in routed; the worker relies on it
    // and does not call Judge a second time.
    http::Response r = Work(std::move(d), method, target);
    EXPECT_EQ(auth.judged, judged) << target;
    EXPECT_EQ(auth.started, started + 1) << target;
    EXPECT_EQ(r.status, 302) << target;
    EXPECT_EQ(FieldOf(r, "Location"), "https://idp.example.org/sso?for=" + std::string(target));
  }
  // Signed in, the same requests stay where they were.
  EXPECT_EQ(Decide("GET", "/", {{"Cookie", "token=ok"}}).lane, http::Lane::Pages);
  // A signed-in listing is answered by Route itself and never reaches a worker.
  EXPECT_EQ(Decide("GET", "/environments", {{"Cookie", "token=ok"}}).kind, http::Decision::Kind::Respond);
}

TEST_F(SignInLane, TheAssertionConsumerIsScreenedThenReadOnTheSignInLane) {
  // Without a cookie Screen's 403 is returned as it stands, before a worker or the body is
  // involved.
  http::Decision d = Decide("POST", "/saml/acs");
  ASSERT_EQ(d.kind, http::Decision::Kind::Respond);
  EXPECT_EQ(d.response.status, 403);
  d = Decide("POST", "/saml/acs", {{"Cookie", "saml_x=1"}});
  ASSERT_EQ(d.kind, http::Decision::Kind::Handle);
  EXPECT_EQ(d.lane, http::Lane::SignIn);
  EXPECT_TRUE(d.read_body);
  // The metadata is served without a cookie, so Screen's refusal does not apply to it, and it
  // takes no place in the sign-in lane.
  d = Decide("GET", "/saml/metadata");
  ASSERT_EQ(d.kind, http::Decision::Kind::Handle);
  EXPECT_EQ(d.lane, http::Lane::Pages);
  d = Decide("POST", "/saml/acs", {{"Cookie", "saml_x=1"}});
  EXPECT_EQ(Work(std::move(d), "POST", "/saml/acs", {{"Cookie", "saml_x=1"}}, "SAMLResponse=x").body,
            "served /saml/acs SAMLResponse=x");
}

TEST_F(SignInLane, AFullLaneIsAnswered503AtOnceAndSignedInUsersPassOn) {
  // The lane is full when it holds exactly kSignInQueue requests; at one fewer, below, a start is
  // admitted again.
  load.sign_in = Server::kSignInQueue;
  // The consumer's row needs its cookie, or Screen's 403 could stand in for the 503 under test.
  for (auto [method, target, cookie] : {std::tuple{"GET", "/", ""}, {"GET", "/_/1/", ""}, {"POST", "/saml/acs", "saml_x=1"}}) {
    http::Decision d = Decide(method, target, {{"Cookie", cookie}});
    ASSERT_EQ(d.kind, http::Decision::Kind::Respond) << target;
    EXPECT_EQ(d.response.status, 503) << target;
    EXPECT_EQ(FieldOf(d.response, "Retry-After"), "5");
    EXPECT_EQ(d.respond_after, 0ms) << "a full lane is said at once";
  }
  EXPECT_EQ(Decide("GET", "/_/1/lab", {{"Cookie", "token=ok"}}).kind, http::Decision::Kind::Relay);
  load.sign_in = Server::kSignInQueue - 1;
  EXPECT_EQ(Decide("GET", "/").kind, http::Decision::Kind::Handle);
}

TEST_F(SignInLane, StartsOverTheAddressCapAre429WithRetryAfter) {
  server->LimitSignIns(1);  // bursts of 10
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Decide("GET", "/").kind, http::Decision::Kind::Handle) << i;
  // Ten starts went to "/" and the eleventh goes elsewhere: the bucket belongs to the address, not
  // to the path.
  http::Decision d = Decide("GET", "/_/1/");
  ASSERT_EQ(d.kind, http::Decision::Kind::Respond);
  EXPECT_EQ(d.response.status, 429);
  EXPECT_EQ(FieldOf(d.response, "Retry-After"), "1");
  EXPECT_GE(d.respond_after, SignInLimit::kHold / 2) << "held: a tarpit for the flooding connection";
  EXPECT_LE(d.respond_after, SignInLimit::kHold * 3 / 2);
  // Spread, so that a flood's connections, refused together, do not all come back together.
  std::set<std::chrono::milliseconds::rep> holds;
  for (int i = 0; i < 20; ++i) {
    const http::Decision again = Decide("GET", "/");
    ASSERT_EQ(again.response.status, 429);
    ASSERT_GE(again.respond_after, SignInLimit::kHold / 2);
    ASSERT_LE(again.respond_after, SignInLimit::kHold * 3 / 2);
    holds.insert(again.respond_after.count());
  }
  // Holds are compared in milliseconds and two may coincide, so the test asks for more than ten
  // different values, not twenty.
  EXPECT_GT(holds.size(), 10u) << "twenty refusals, hardly any two held alike";
  EXPECT_EQ(Decide("GET", "/", {}, V4(2)).kind, http::Decision::Kind::Handle) << "another address starts";
  EXPECT_EQ(Decide("GET", "/", {{"Cookie", "token=ok"}}).kind, http::Decision::Kind::Handle) << "signed in: no cap";
  // V4(1) has no starts left here, which shows that a post to the consumer neither needs nor
  // spends one.
  EXPECT_EQ(Decide("POST", "/saml/acs", {{"Cookie", "saml_x=1"}}).kind, http::Decision::Kind::Handle)
      << "responses are no starts";
  // Setting the limit again also begins with full buckets: V4(1), refused just above, gets its ten
  // starts back.
  server->LimitSignIns(1, 0ms);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Decide("GET", "/").kind, http::Decision::Kind::Handle) << i;
  d = Decide("GET", "/");
  EXPECT_EQ(d.response.status, 429);
  EXPECT_EQ(d.respond_after, 0ms) << "-signin-delay 0: answered at once";
  server->LimitSignIns(0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Decide("GET", "/").kind, http::Decision::Kind::Handle) << i;
}

}  // namespace
}  // namespace tessivar::web
