/*
 * Turns container operations into Engine API requests and the daemon's JSON answers into the plain
 * records of the header. Each call builds a path, sends it through the client and stops at an
 * error, so a parser sees a body only after the request succeeded. Building and parsing are free
 * functions without shared state, so they run without a daemon. The parsers accept missing
 * optional members but refuse an answer whose outer shape is wrong. The one stateful object holds
 * the client, and concurrent calls rest on the client's own locking.
 */
#include "manager/engine/container_api.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <optional>

#include "manager/engine/client.hpp"

namespace tessivar::manager::engine {
namespace {

namespace json = boost::json;

// Missing members and JSON nulls read as empty: the daemon leaves out what does not apply.
std::string String(const json::object& o, std::string_view key) {
  // The kind is checked before as_string(), which throws on any other kind: {"Id": 5} gives ""
  // here, not an exception.
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

std::int64_t Integer(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) {
    // Boost.JSON stores an integer as int64 and turns to uint64 only when it is too large for
    // that, so both kinds are read. A number with a fraction or exponent is a double and gives 0,
    // just as a missing member does.
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  }
  return 0;
}

Error Malformed(std::string_view what, std::string_view why) {
  return Error("problem parsing " + std::string(what) + ", " + std::string(why));
}

Result<json::value> Parse(std::string_view text, std::string_view what) {
  // The error_code overload reports bad JSON as a value instead of throwing, which keeps the
  // parsers below on the Result path.
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec) return {{}, Malformed(what, ec.message())};
  return {std::move(value), {}};
}

PortMap ReadPortMap(const json::value* value) {
  PortMap ports;
  if (!value || !value->is_object()) return ports;
  for (const auto& [port, bindings] : value->as_object()) {
    // The key is entered before its bindings are examined, so an exposed port stays in the map
    // with an empty list: {"80/tcp": null} gives one entry without bindings.
    auto& list = ports[std::string(port)];
    if (!bindings.is_array()) continue;  // null: exposed but not published
    for (const auto& b : bindings.as_array()) {
      if (!b.is_object()) continue;
      list.push_back({String(b.as_object(), "HostIp"), String(b.as_object(), "HostPort")});
    }
  }
  return ports;
}

class EngineContainerAPI final : public ContainerAPI {
 public:
  explicit EngineContainerAPI(std::unique_ptr<Client> client) : client_(std::move(client)) {}

  Result<std::vector<ContainerSummary>> ListContainers() override {
    auto raw = Text("GET", "/containers/json");
    if (raw.err) return {{}, raw.err};
    return ParseContainerList(raw.value);
  }

  Result<std::string> CreateContainer(const ContainerConfig& config) override {
    auto raw = Text("POST", "/containers/create", CreateContainerBody(config));
    if (raw.err) return {{}, raw.err};
    return ParseCreated(raw.value);
  }

  Error StartContainer(std::string_view id) override {
    // Escaping keeps the id within one path segment: "a/b" goes out as "a%2Fb". Only the error is
    // passed on, as the body of a successful answer is not used.
    return Text("POST", "/containers/" + Escape(id) + "/start").err;
  }

  Result<ContainerInspect> InspectContainer(std::string_view id) override {
    auto raw = Text("GET", "/containers/" + Escape(id) + "/json");
    if (raw.err) return {{}, raw.err};
    return ParseContainerInspect(raw.value);
  }

  Error KillContainer(std::string_view id, std::string_view signal) override {
    return Text("POST", "/containers/" + Escape(id) + "/kill?signal=" + Escape(signal)).err;
  }

  Result<std::string> Logs(std::string_view id, int tail) override {
    auto raw = Text("GET", "/containers/" + Escape(id) + "/logs?stdout=1&stderr=1&tail=" + std::to_string(tail));
    // The raw result already has the return type, so a failure goes out as it is; demultiplexing
    // applies to a successful answer's bytes only.
    if (raw.err) return raw;
    return {DemultiplexLogs(raw.value), {}};
  }

  Result<SystemInfo> Info() override {
    auto raw = Text("GET", "/info");
    if (raw.err) return {{}, raw.err};
    return ParseSystemInfo(raw.value);
  }

 private:
  // The optional separates "no body" from "empty body": an engaged one is sent as JSON even when
  // its string is empty, while GET, start and kill pass none.
  Result<std::string> Text(std::string_view method, const std::string& path, std::optional<std::string> body = {}) {
    if (body) return client_->Send(method, path, std::move(*body), true);
    return client_->Send(method, path);
  }

  std::unique_ptr<Client> client_;
};

}  // namespace

std::unique_ptr<ContainerAPI> NewContainerAPI(std::unique_ptr<Client> client) {
  return std::make_unique<EngineContainerAPI>(std::move(client));
}

// Builds the tree from the inside out and moves each part into its parent, so a part must be
// complete before its move. The three resource limits are written even when 0, and Cmd, Labels and
// PortBindings even when empty.
std::string CreateContainerBody(const ContainerConfig& config) {
  json::object labels;
  for (const auto& [k, v] : config.Labels) labels[k] = v;
  json::array cmd;
  for (const auto& a : config.Cmd) cmd.emplace_back(a);
  json::object bindings;
  for (const auto& [port, list] : config.PortBindings) {
    json::array entries;
    for (const auto& b : list) {
      json::object entry;
      // HostIp is left out when empty but HostPort is always written: no address with port "8080"
      // gives {"HostPort":"8080"}, and two empty fields give {"HostPort":""}.
      if (!b.HostIp.empty()) entry["HostIp"] = b.HostIp;
      entry["HostPort"] = b.HostPort;
      entries.push_back(std::move(entry));
    }
    bindings[port] = std::move(entries);
  }
  json::object host;
  host["PortBindings"] = std::move(bindings);
  host["CpuPeriod"] = config.CpuPeriod;
  host["CpuQuota"] = config.CpuQuota;
  host["Memory"] = config.Memory;
  if (!config.Mounts.empty()) host["Mounts"] = MountsJSON(config.Mounts);
  json::object body;
  body["Image"] = config.Image;
  if (!config.Entrypoint.empty()) {
    json::array entrypoint;
    for (const auto& a : config.Entrypoint) entrypoint.emplace_back(a);
    body["Entrypoint"] = std::move(entrypoint);
  }
  body["Cmd"] = std::move(cmd);
  if (!config.Env.empty()) {
    json::array env;
    for (const auto& e : config.Env) env.emplace_back(e);
    body["Env"] = std::move(env);
  }
  body["Labels"] = std::move(labels);
  body["HostConfig"] = std::move(host);
  body["NetworkingConfig"] = json::object();
  return json::serialize(body);
}

Result<std::vector<ContainerSummary>> ParseContainerList(std::string_view text) {
  auto value = Parse(text, "container list");
  if (value.err) return {{}, value.err};
  if (!value.value.is_array()) return {{}, Malformed("container list", "not an array")};
  std::vector<ContainerSummary> out;
  for (const auto& item : value.value.as_array()) {
    // One bad entry fails the whole list, so the caller cannot take a shortened list for the full
    // one.
    if (!item.is_object()) return {{}, Malformed("container list", "an entry is not an object")};
    const auto& o = item.as_object();
    ContainerSummary c;
    c.ID = String(o, "Id");
    if (auto* labels = o.if_contains("Labels"); labels && labels->is_object()) {
      for (const auto& [k, v] : labels->as_object()) {
        if (v.is_string()) c.Labels[std::string(k)] = std::string(v.as_string());
      }
    }
    if (auto* ports = o.if_contains("Ports"); ports && ports->is_array()) {
      for (const auto& p : ports->as_array()) {
        if (!p.is_object()) continue;
        const auto& po = p.as_object();
        // A port that is not published has no PublicPort member and so reads as 0:
        // {"PrivatePort":8888,"Type":"tcp"} gives an empty IP, 8888, 0 and "tcp".
        c.Ports.push_back({String(po, "IP"), static_cast<std::uint16_t>(Integer(po, "PrivatePort")),
                           static_cast<std::uint16_t>(Integer(po, "PublicPort")), String(po, "Type")});
      }
    }
    out.push_back(std::move(c));
  }
  return {std::move(out), {}};
}

Result<std::string> ParseCreated(std::string_view text) {
  auto value = Parse(text, "created container");
  if (value.err) return {{}, value.err};
  if (!value.value.is_object()) return {{}, Malformed("created container", "not an object")};
  auto id = String(value.value.as_object(), "Id");
  // An empty Id must not pass as success: later calls put it in their path, where it would give
  // "/containers//start".
  if (id.empty()) return {{}, Malformed("created container", "no Id")};
  return {std::move(id), {}};
}

Result<ContainerInspect> ParseContainerInspect(std::string_view text) {
  auto value = Parse(text, "container inspection");
  if (value.err) return {{}, value.err};
  if (!value.value.is_object()) return {{}, Malformed("container inspection", "not an object")};
  const auto& o = value.value.as_object();
  ContainerInspect out;
  out.ID = String(o, "Id");
  if (auto* settings = o.if_contains("NetworkSettings"); settings && settings->is_object()) {
    // if_contains gives null when "Ports" is missing, and ReadPortMap answers that with an empty
    // map.
    out.Ports = ReadPortMap(settings->as_object().if_contains("Ports"));
  }
  if (auto* state = o.if_contains("State"); state && state->is_object()) {
    const auto& so = state->as_object();
    out.State.Status = String(so, "Status");
    out.State.ExitCode = Integer(so, "ExitCode");
    out.State.Error = String(so, "Error");
    // A missing or non-boolean flag leaves the record's default of false in place.
    if (auto* running = so.if_contains("Running"); running && running->is_bool()) out.State.Running = running->as_bool();
    if (auto* oom = so.if_contains("OOMKilled"); oom && oom->is_bool()) out.State.OOMKilled = oom->as_bool();
  }
  return {std::move(out), {}};
}

Result<SystemInfo> ParseSystemInfo(std::string_view text) {
  auto value = Parse(text, "system information");
  if (value.err) return {{}, value.err};
  if (!value.value.is_object()) return {{}, Malformed("system information", "not an object")};
  const auto& o = value.value.as_object();
  return {SystemInfo{Integer(o, "NCPU"), Integer(o, "MemTotal")}, {}};
}

std::string DemultiplexLogs(std::string_view raw) {
  // Each frame: stream (0 stdin, 1 stdout, 2 stderr), three zero bytes, a big-endian length.
  const auto framed = [](std::string_view r) {
    return r.size() >= 8 && static_cast<unsigned char>(r[0]) <= 2 && r[1] == 0 && r[2] == 0 && r[3] == 0;
  };
  // Output that does not begin like a frame is returned whole, which covers a container with a
  // terminal as well as an answer shorter than 8 bytes.
  if (!framed(raw)) return std::string(raw);
  std::string out;
  while (framed(raw)) {
    // The step through unsigned char stops bytes of 0x80 and up from being sign-extended, and the
    // 32-bit unsigned type keeps the shift by 24 defined. Length bytes 0, 0, 1, 2 give 256 + 2 =
    // 258.
    const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])); };
    const std::size_t length = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
    raw.remove_prefix(8);
    // The length must be read before the header is removed, since `b` indexes the current `raw`. A
    // tail cut off inside a frame yields the bytes that did arrive: length 258 with 100 left takes
    // 100, and the loop then ends on the empty rest.
    const std::size_t take = std::min(length, raw.size());
    out.append(raw.substr(0, take));
    raw.remove_prefix(take);
  }
  return out;
}

}  // namespace tessivar::manager::engine
