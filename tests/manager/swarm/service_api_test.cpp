// The swarm calls' request bodies and answer parsing, and the client's version negotiation, on
// scripted answers. The real swarm checks the rest (tests/integration/swarm).
#include "manager/engine/service_api.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>

#include <mutex>

#include "manager/engine/client.hpp"
#include "manager/swarm/swarm.hpp"

namespace tessivar::manager::engine {
namespace {

namespace json = boost::json;

// Checks the engine client's layers from the inside out. Specs built by the swarm code are turned
// into JSON bodies and compared field by field, and literal JSON answers go through the parsers,
// both without a connection. For negotiation, a Client is given a VersionedDaemon as its Dialer;
// each connection writes the targets it is asked for into that daemon, so the tests can compare
// the exact sequence of requests. The client owns the daemon, and the tests read it through a
// plain pointer that holds only while the client lives.
TEST(ServiceSpec, TinyScipyForID42IsTheWholeBody) {
  auto flavor = domain::LookupFlavor("jupyter/scipy");
  auto tiny = domain::LookupAllocation("tiny");
  ASSERT_TRUE(flavor && tiny);
  auto body = json::parse(CreateServiceBody(swarm::ServiceSpecFor(42, *flavor, *tiny))).as_object();

  // Boost.JSON compares objects without regard to the order of their keys, so the order in which
  // the body is written does not matter.
  const json::object labels{{"tessivar", "true"}, {"tessivar.id", "42"}};
  EXPECT_EQ(body.at("Labels"), labels);
  // Without a name the engine draws one itself, and without a mode it makes a replicated service
  // with one task.
  EXPECT_FALSE(body.contains("Name"));
  EXPECT_FALSE(body.contains("Mode"));
  const auto& task = body.at("TaskTemplate").as_object();
  const auto& container = task.at("ContainerSpec").as_object();
  EXPECT_EQ(container.at("Image").as_string(), flavor->Image);
  EXPECT_EQ(container.at("Labels"), labels);
  json::array args;
  // The expected arguments come from the same flavor call, so this checks that they arrive whole
  // and in order, not what they say.
  for (const auto& a : flavor->Command("42")) args.emplace_back(a);
  EXPECT_EQ(container.at("Args"), args);
  EXPECT_FALSE(container.contains("Env"));
  EXPECT_FALSE(container.contains("Command"));
  // CPU limits are counted in billionths: 1.5 CPUs are 1500000000. Memory is in decimal bytes, so
  // 2 GB is 2000000000 and not a power of two.
  EXPECT_EQ(task.at("Resources").at("Limits").at("NanoCPUs").as_int64(), 1500000000);
  EXPECT_EQ(task.at("Resources").at("Limits").at("MemoryBytes").as_int64(), 2000000000);
  EXPECT_FALSE(task.at("Resources").as_object().contains("Reservations"));
  EXPECT_EQ(task.at("Placement").at("Constraints"), (json::array{"node.role==worker"}));
  // No published port is asked for, so the swarm picks one, and it has to be read back from the
  // service listing.
  const json::array ports{json::object{{"TargetPort", 8888}, {"PublishMode", "ingress"}}};
  EXPECT_EQ(body.at("EndpointSpec").at("Ports"), ports);
}

TEST(ServiceSpec, SmallAllocationEditorPortAndAnEnvironmentVariable) {
  auto flavor = domain::LookupFlavor("openvscode/python");
  auto small = domain::LookupAllocation("small");
  ASSERT_TRUE(flavor && small);
  auto spec = swarm::ServiceSpecFor(7, *flavor, *small, {"TESSIVAR_TOKEN=secret"});
  EXPECT_EQ(spec.NanoCPUs, 2000000000);
  // This value does not fit in 32 bits, so the field and the arithmetic that leads to it need a
  // 64-bit type.
  EXPECT_EQ(spec.MemoryBytes, 8000000000);
  EXPECT_EQ(spec.TargetPort, 3000u);
  auto body = json::parse(CreateServiceBody(spec));
  EXPECT_EQ(body.at("TaskTemplate").at("ContainerSpec").at("Env"), (json::array{"TESSIVAR_TOKEN=secret"}));
  // The editor's own entry point replaces the image's, which would start it without a token.
  json::array command;
  for (const auto& a : flavor->Entrypoint()) command.emplace_back(a);
  // An empty entry point would make the comparison below prove nothing about the override.
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(body.at("TaskTemplate").at("ContainerSpec").at("Command"), command);
  EXPECT_EQ(swarm::Billions(0.0f), 0);
}

TEST(ServiceAPIParse, AnswersAsTheDaemonSendsThem) {
  // The Engine's filter format maps each filter name to a set, written as an object whose values
  // are true.
  EXPECT_EQ(LabelFilter("tessivar.id=42"), R"({"label":{"tessivar.id=42":true}})");

  auto created = ParseServiceCreated(R"({"ID":"abc","Warnings":["no digest"]})");
  ASSERT_FALSE(created.err);
  EXPECT_EQ(created.value.ID, "abc");
  EXPECT_EQ(created.value.Warnings, std::vector<std::string>{"no digest"});
  // This answer has no ID, so there is no service to refer to later, and it must come back as an
  // error instead of an empty ID.
  EXPECT_TRUE(ParseServiceCreated(R"({"Warnings":null})").err);

  auto services = ParseServiceList(R"([
    {"ID":"s1","ServiceStatus":{"RunningTasks":1,"DesiredTasks":1},
     "Spec":{"Labels":{"tessivar.id":"4","tessivar.instance":"ab12","n":7}},
     "Endpoint":{"Ports":[{"TargetPort":8888,"PublishedPort":30001,"PublishMode":"ingress"}]}},
    {"ID":"s2","Endpoint":{}}])");
  ASSERT_FALSE(services.err);
  ASSERT_EQ(services.value.size(), 2u);
  EXPECT_EQ(services.value[0].RunningTasks, 1u);
  ASSERT_EQ(services.value[0].Ports.size(), 1u);
  EXPECT_EQ(services.value[0].Ports[0].PublishedPort, 30001u);
  // A missing ServiceStatus leaves the count unset instead of zero, which keeps "not told" apart
  // from "nothing runs".
  EXPECT_FALSE(services.value[1].RunningTasks.has_value());
  EXPECT_TRUE(services.value[1].Ports.empty());
  // The labels tell this portal's services from another's; values that are no text are skipped.
  EXPECT_EQ(services.value[0].Labels,
            (std::map<std::string, std::string>{{"tessivar.id", "4"}, {"tessivar.instance", "ab12"}}));
  EXPECT_TRUE(services.value[1].Labels.empty());

  auto tasks = ParseTaskList(R"([{"ID":"t1","Status":{"State":"rejected","Err":"No such image"},
    "Spec":{"ContainerSpec":{"Labels":{"tessivar.instance":"ab12"}}}},{"ID":"t2"}])");
  ASSERT_FALSE(tasks.err);
  EXPECT_EQ(tasks.value[0].State, "rejected");
  EXPECT_EQ(tasks.value[0].Labels.at("tessivar.instance"), "ab12");
  // A task without a status is kept with an empty state; one sparse entry does not fail the whole
  // list.
  EXPECT_EQ(tasks.value[1].State, "");

  auto nodes = ParseNodeList(R"([
    {"Description":{"Resources":{"NanoCPUs":1500000000,"MemoryBytes":2500000000,
      "GenericResources":[{"DiscreteResourceSpec":{"Kind":"gpu","Value":1}},{"NamedResourceSpec":{"Kind":"gpu","Value":"a"}}]}}},
    {"Description":{}}])");
  ASSERT_FALSE(nodes.err);
  EXPECT_EQ(nodes.value[0].NanoCPUs, 1500000000);
  // The discrete entry with value 1 and the single named entry add up to 2.
  EXPECT_EQ(nodes.value[0].GenericResources, 2u);
  EXPECT_EQ(nodes.value[1].NanoCPUs, 0);

  // The three inputs are an object where a list belongs, a list whose element is no object, and
  // text that is not JSON. Each parser has to return an error, as an exception would fail the
  // test.
  for (const char* bad : {"{}", "[1]", "not json"}) {
    EXPECT_TRUE(ParseServiceList(bad).err) << bad;
    EXPECT_TRUE(ParseTaskList(bad).err) << bad;
    EXPECT_TRUE(ParseNodeList(bad).err) << bad;
  }
}

// A daemon in memory: answers /version with `daemon_version`, records every target.
class VersionedDaemon final : public Dialer {
 public:
  // The status applies to /version alone, so a test can make negotiation fail while other targets
  // would still get 200.
  explicit VersionedDaemon(std::string daemon_version, unsigned version_status = 200)
      : version_(std::move(daemon_version)), status_(version_status) {}
  struct Conn final : Connection {
    VersionedDaemon* d;
    // The connection keeps a plain pointer to its daemon and must not outlive it.
    explicit Conn(VersionedDaemon* daemon) : d(daemon) {}
    Exchange RoundTrip(const Request& request, std::chrono::milliseconds) override {
      std::lock_guard lock(d->mu);
      // The target is recorded before the answer is chosen, so requests that get an error status
      // are in the list too.
      d->targets.push_back(request.target);
      Exchange out;
      out.written = true;
      if (request.target == "/version") {
        out.response.status = d->status_;
        // The raw string pieces close around the version: "1.41" gives {"ApiVersion":"1.41"}.
        out.response.body = R"({"ApiVersion":")" + d->version_ + R"("})";
      } else {
        out.response.status = 200;
        out.response.body = "[]";
      }
      return out;
    }
    bool Reusable() override { return true; }
  };
  Result<std::unique_ptr<Connection>> Dial() override { return {std::make_unique<Conn>(this), {}}; }
  const std::string& Address() const override { return address_; }

  std::mutex mu;
  // Connections write this under mu; the tests read it without the lock, after Send has returned.
  std::vector<std::string> targets;

 private:
  std::string version_;
  unsigned status_;
  std::string address_ = "tcp://127.0.0.1:2376";
};

TEST(ClientNegotiation, SettlesOnTheLowerVersionBeforeTheFirstRequestOnly) {
  struct Case {
    std::string ours, daemon, want;
  };
  // Versions have to be compared as numbers: minor 100 is above 49, so 1.49 is the lower one,
  // while a comparison of the text would pick 1.100. A daemon version that cannot be read leaves
  // the client's own in place.
  for (const auto& c : {Case{"1.49", "1.41", "1.41"}, Case{"1.41", "1.49", "1.41"}, Case{"1.49", "1.100", "1.49"},
                        Case{"1.49", "garbage", "1.49"}}) {
    auto daemon = std::make_unique<VersionedDaemon>(c.daemon);
    // The pointer is taken before the move below hands the daemon to the client.
    auto* seen = daemon.get();
    Options options;
    options.api_version = c.ours;
    options.negotiate = true;
    Client client(std::move(daemon), options);
    ASSERT_FALSE(client.Send("GET", "/services").err);
    ASSERT_FALSE(client.Send("GET", "/nodes").err);
    // The version is asked for once, ahead of the first request; the second request reuses the
    // result and goes straight to its target.
    EXPECT_EQ(seen->targets,
              (std::vector<std::string>{"/version", "/v" + c.want + "/services", "/v" + c.want + "/nodes"}))
        << c.ours << " vs " << c.daemon;
  }
}

TEST(ClientNegotiation, AFailedNegotiationFailsTheRequestAndIsTriedAgain) {
  auto daemon = std::make_unique<VersionedDaemon>("1.41", 500);
  auto* seen = daemon.get();
  Options options;
  options.negotiate = true;
  Client client(std::move(daemon), options);
  auto first = client.Send("GET", "/nodes");
  EXPECT_TRUE(first.err);
  EXPECT_TRUE(client.Send("GET", "/nodes").err);
  // Neither /nodes request was sent: a failed negotiation stops the request, and its failure is
  // not remembered, so the second Send asks for the version again.
  EXPECT_EQ(seen->targets, (std::vector<std::string>{"/version", "/version"}));
}

// The certificate files are read when the client is made, so a wrong path shows up in the result
// of New and no daemon is needed for the test.
TEST(ClientTLS, UnreadableFilesFailWithTheTLSConfigPrefix) {
  Options options;
  options.host = "tcp://127.0.0.1:2376";
  options.tls = true;
  options.tls_files = {"/nonexistent/ca.pem", "/nonexistent/cert.pem", "/nonexistent/key.pem"};
  auto client = Client::New(options);
  ASSERT_TRUE(client.err);
  EXPECT_TRUE(client.err.text().starts_with("failed to create tls config: ")) << client.err.text();
  EXPECT_NE(client.err.text().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace tessivar::manager::engine
