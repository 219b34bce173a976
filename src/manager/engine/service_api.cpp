/*
 * Carries out the swarm calls over one owned client and turns the JSON answers into plain records.
 * A call builds its path or body with the free functions further down, passes on the client's
 * error if the send fails, and otherwise gives the answer's text to the matching parser; removal
 * has no answer to parse. The parsers are strict about the outer shape, where a wrong type is an
 * error, and lenient inside, where a missing or mistyped field leaves the record's default.
 */
#include "manager/engine/service_api.hpp"

#include <boost/json.hpp>

#include "manager/engine/client.hpp"

namespace tessivar::manager::engine {
namespace {

namespace json = boost::json;

// A missing key, a value of another type and an empty string all come back as "", so callers need
// only one test.
std::string String(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

// Boost.JSON stores a parsed integer as uint64 only when it is too large for int64, so the second
// cast turns such a value negative: 2^63 becomes -2^63. Numbers written as 1.0 or 1e3 are doubles
// and count as missing.
std::optional<std::int64_t> Number(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) {
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

// The pointer refers into `o`, so it is valid only while the parsed document lives and is not
// changed.
const json::object* Object(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_object()) return &v->as_object();
  return nullptr;
}

Error Malformed(std::string_view what, std::string_view why) {
  return Error("problem parsing " + std::string(what) + ", " + std::string(why));
}

// The answer as an array of objects; `what` names it in errors.
Result<json::array> Array(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec) return {{}, Malformed(what, ec.message())};
  if (!value.is_array()) return {{}, Malformed(what, "not an array")};
  // Checking every entry up front lets the list parsers call as_object() without a test of their
  // own; one bad entry fails the whole list.
  for (const auto& item : value.as_array()) {
    if (!item.is_object()) return {{}, Malformed(what, "an entry is not an object")};
  }
  return {std::move(value.as_array()), {}};
}

// The map is sorted by key and the JSON object keeps insertion order, so equal labels give equal
// text.
json::object Labels(const std::map<std::string, std::string>& labels) {
  json::object out;
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

json::array Strings(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

class EngineServiceAPI final : public ServiceAPI {
 public:
  explicit EngineServiceAPI(std::unique_ptr<Client> client) : client_(std::move(client)) {}

  Result<ServiceCreated> CreateService(const ServiceSpec& spec) override {
    auto raw = client_->Send("POST", "/services/create", CreateServiceBody(spec), true);
    if (raw.err) return {{}, raw.err};
    return ParseServiceCreated(raw.value);
  }

  Result<std::vector<Service>> ListServices(std::string_view label) override {
    // The filter is JSON, whose quotes and braces cannot stand in a query as they are, hence
    // Escape. status=true requests the ServiceStatus object from which ParseServiceList fills the
    // task counts.
    auto raw = client_->Send("GET", "/services?filters=" + Escape(LabelFilter(label)) + "&status=true");
    if (raw.err) return {{}, raw.err};
    return ParseServiceList(raw.value);
  }

  Error RemoveService(std::string_view id) override {
    // An empty ID would leave the path as "/services/", which names no service.
    if (id.empty()) return Error("problem removing service, no service ID");
    return client_->Send("DELETE", "/services/" + Escape(id)).err;
  }

  Result<std::vector<Task>> ListTasks(std::string_view label) override {
    auto raw = client_->Send("GET", "/tasks?filters=" + Escape(LabelFilter(label)));
    if (raw.err) return {{}, raw.err};
    return ParseTaskList(raw.value);
  }

  Result<std::vector<Node>> ListNodes() override {
    auto raw = client_->Send("GET", "/nodes");
    if (raw.err) return {{}, raw.err};
    return ParseNodeList(raw.value);
  }

 private:
  std::unique_ptr<Client> client_;
};

}  // namespace

std::unique_ptr<ServiceAPI> NewServiceAPI(std::unique_ptr<Client> client) {
  return std::make_unique<EngineServiceAPI>(std::move(client));
}

// "a=b" gives {"label":{"a=b":true}}. Serializing takes care of quotes inside the label; escaping
// for the URL is left to the caller.
std::string LabelFilter(std::string_view label) {
  json::object selected;
  selected[label] = true;
  json::object filters;
  filters["label"] = std::move(selected);
  return json::serialize(filters);
}

// The body is built from the inside out: each object is moved into its parent, so it must be
// complete before that line. Args and Constraints are sent as [] when empty, and limits as 0 when
// unset, unlike the fields guarded by empty().
std::string CreateServiceBody(const ServiceSpec& spec) {
  json::object container;
  container["Image"] = spec.Image;
  container["Labels"] = Labels(spec.ContainerLabels);
  if (!spec.Command.empty()) container["Command"] = Strings(spec.Command);
  container["Args"] = Strings(spec.Args);
  if (!spec.Env.empty()) container["Env"] = Strings(spec.Env);
  if (!spec.Mounts.empty()) container["Mounts"] = MountsJSON(spec.Mounts);
  json::object limits;
  limits["NanoCPUs"] = spec.NanoCPUs;
  limits["MemoryBytes"] = spec.MemoryBytes;
  json::object resources;
  resources["Limits"] = std::move(limits);
  json::object placement;
  placement["Constraints"] = Strings(spec.Constraints);
  json::object task;
  task["ContainerSpec"] = std::move(container);
  task["Resources"] = std::move(resources);
  task["Placement"] = std::move(placement);
  json::object port;
  port["TargetPort"] = spec.TargetPort;
  port["PublishMode"] = spec.PublishMode;
  json::object endpoint;
  // Ports is a list in the API, so the single port is wrapped in a one-element array.
  endpoint["Ports"] = json::array{std::move(port)};
  json::object body;
  body["Labels"] = Labels(spec.Labels);
  body["TaskTemplate"] = std::move(task);
  body["EndpointSpec"] = std::move(endpoint);
  return json::serialize(body);
}

Result<ServiceCreated> ParseServiceCreated(std::string_view text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec) return {{}, Malformed("created service", ec.message())};
  if (!value.is_object()) return {{}, Malformed("created service", "not an object")};
  const auto& o = value.as_object();
  ServiceCreated out;
  out.ID = String(o, "ID");
  // The ID is what RemoveService needs later, so an answer without one is an error rather than a
  // record with an empty ID.
  if (out.ID.empty()) return {{}, Malformed("created service", "no ID")};
  // Warnings may be absent or null; both leave the list empty, and entries that are not strings
  // are skipped.
  if (auto* warnings = o.if_contains("Warnings"); warnings && warnings->is_array()) {
    for (const auto& w : warnings->as_array()) {
      if (w.is_string()) out.Warnings.emplace_back(w.as_string());
    }
  }
  return {std::move(out), {}};
}

namespace {

// The string members of an object's "Labels".
std::map<std::string, std::string> ReadLabels(const json::object& o) {
  std::map<std::string, std::string> out;
  if (auto* labels = Object(o, "Labels")) {
    for (const auto& [k, v] : *labels) {
      if (v.is_string()) out[std::string(k)] = std::string(v.as_string());
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Service>> ParseServiceList(std::string_view text) {
  auto list = Array(text, "service list");
  if (list.err) return {{}, list.err};
  std::vector<Service> out;
  for (const auto& item : list.value) {
    const auto& o = item.as_object();
    Service s;
    s.ID = String(o, "ID");
    if (auto* spec = Object(o, "Spec")) s.Labels = ReadLabels(*spec);
    if (auto* status = Object(o, "ServiceStatus")) {
      // A negative count is dropped before the cast, which would turn -1 into
      // 18446744073709551615. The field then stays unset, which callers can tell from a real 0.
      if (auto n = Number(*status, "RunningTasks"); n && *n >= 0) s.RunningTasks = static_cast<std::uint64_t>(*n);
      if (auto n = Number(*status, "DesiredTasks"); n && *n >= 0) s.DesiredTasks = static_cast<std::uint64_t>(*n);
    }
    if (auto* endpoint = Object(o, "Endpoint")) {
      if (auto* ports = endpoint->if_contains("Ports"); ports && ports->is_array()) {
        for (const auto& p : ports->as_array()) {
          if (!p.is_object()) continue;
          const auto& po = p.as_object();
          // A port missing from the entry is recorded as 0 and the entry is kept, so a
          // PublishedPort of 0 means that none was reported.
          s.Ports.push_back({static_cast<std::uint32_t>(Number(po, "TargetPort").value_or(0)),
                             static_cast<std::uint32_t>(Number(po, "PublishedPort").value_or(0))});
        }
      }
    }
    out.push_back(std::move(s));
  }
  return {std::move(out), {}};
}

Result<std::vector<Task>> ParseTaskList(std::string_view text) {
  auto list = Array(text, "task list");
  if (list.err) return {{}, list.err};
  std::vector<Task> out;
  for (const auto& item : list.value) {
    const auto& o = item.as_object();
    Task t;
    t.ID = String(o, "ID");
    if (auto* spec = Object(o, "Spec")) {
      // These are the labels that CreateServiceBody writes from ContainerLabels, not the service's
      // own Labels.
      if (auto* container = Object(*spec, "ContainerSpec")) t.Labels = ReadLabels(*container);
    }
    if (auto* status = Object(o, "Status")) {
      t.State = String(*status, "State");
      t.Message = String(*status, "Message");
      t.Err = String(*status, "Err");
      if (auto* container = Object(*status, "ContainerStatus")) {
        // ExitCode stays 0 when there is no container status, so 0 alone does not show that the
        // task ran and succeeded; State has to be read with it.
        if (auto* code = container->if_contains("ExitCode"); code && code->is_int64()) t.ExitCode = code->as_int64();
      }
    }
    t.CreatedAt = String(o, "CreatedAt");
    out.push_back(std::move(t));
  }
  return {std::move(out), {}};
}

Result<std::vector<Node>> ParseNodeList(std::string_view text) {
  auto list = Array(text, "node list");
  if (list.err) return {{}, list.err};
  std::vector<Node> out;
  for (const auto& item : list.value) {
    Node n;
    const json::object* resources = nullptr;
    if (auto* description = Object(item.as_object(), "Description")) resources = Object(*description, "Resources");
    // A node that reports no resources is still added, with zeros, so the result has one record
    // per node in the answer.
    if (resources) {
      n.NanoCPUs = Number(*resources, "NanoCPUs").value_or(0);
      n.MemoryBytes = Number(*resources, "MemoryBytes").value_or(0);
      if (auto* generic = resources->if_contains("GenericResources"); generic && generic->is_array()) {
        // Counts the entries, not the amounts in them: one entry standing for four units adds 1.
        n.GenericResources = generic->as_array().size();
      }
    }
    out.push_back(n);
  }
  return {std::move(out), {}};
}

}  // namespace tessivar::manager::engine
