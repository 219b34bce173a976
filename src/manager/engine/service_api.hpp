#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/engine/mount.hpp"
#include "support/error.hpp"

namespace tessivar::manager::engine {

class Client;

// The records of the swarm calls, holding only the fields the Swarm back end uses. Field names
// follow the Engine API.

struct ServiceSpec {
  std::map<std::string, std::string> Labels;
  // TaskTemplate.ContainerSpec
  std::string Image;
  std::map<std::string, std::string> ContainerLabels;
  std::vector<std::string> Command;  // in place of the image's entry point; left out when empty
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "NAME=value"; left out of the body when empty
  std::vector<BindMount> Mounts;  // paths on the node the task runs on; left out when empty
  // TaskTemplate.Resources.Limits
  std::int64_t NanoCPUs = 0;
  std::int64_t MemoryBytes = 0;
  // TaskTemplate.Placement.Constraints
  std::vector<std::string> Constraints;
  // EndpointSpec.Ports: one entry; no PublishedPort, so the Engine picks one.
  std::uint32_t TargetPort = 0;
  std::string PublishMode = "ingress";
};

struct ServiceCreated {
  std::string ID;
  std::vector<std::string> Warnings;
};

struct EndpointPort {
  std::uint32_t TargetPort = 0;
  std::uint32_t PublishedPort = 0;
};

struct Service {
  std::string ID;
  // ServiceStatus: absent when the daemon was not asked for it or does not report it.
  std::optional<std::uint64_t> RunningTasks;
  std::optional<std::uint64_t> DesiredTasks;
  std::vector<EndpointPort> Ports;  // Endpoint.Ports: what the swarm actually published
  std::map<std::string, std::string> Labels;  // Spec.Labels
};

struct Task {
  std::string ID;
  std::string State;  // Status.State
  std::map<std::string, std::string> Labels;  // Spec.ContainerSpec.Labels
  std::string Message{};  // Status.Message ("pending task scheduling", "preparing")
  std::string Err{};    // Status.Err ("no suitable node (...)", "No such image: ...")
  std::int64_t ExitCode = 0;  // Status.ContainerStatus.ExitCode
  std::string CreatedAt{};    // RFC 3339 text: the newest task is the one the swarm works on
};

struct Node {
  std::int64_t NanoCPUs = 0;
  std::int64_t MemoryBytes = 0;
  std::size_t GenericResources = 0;  // entries of Description.Resources.GenericResources
};

// The swarm calls of the Engine API that the Swarm back end makes. Every call blocks until the
// daemon answered; a transport failure or a status of 400 or more is an error value.
// Implementations are safe for concurrent calls.
class ServiceAPI {
 public:
  virtual ~ServiceAPI() = default;
  // POST /services/create
  virtual Result<ServiceCreated> CreateService(const ServiceSpec& spec) = 0;
  // GET /services?filters={"label":{label:true}}&status=true
  virtual Result<std::vector<Service>> ListServices(std::string_view label) = 0;
  // DELETE /services/{id}; an empty ID is refused without asking the daemon.
  virtual Error RemoveService(std::string_view id) = 0;
  // GET /tasks?filters={"label":{label:true}}
  virtual Result<std::vector<Task>> ListTasks(std::string_view label) = 0;
  // GET /nodes
  virtual Result<std::vector<Node>> ListNodes() = 0;
};

// The calls over a client.
std::unique_ptr<ServiceAPI> NewServiceAPI(std::unique_ptr<Client> client);

// Request building and answer parsing, shared with the tests.
std::string CreateServiceBody(const ServiceSpec& spec);
// The "filters" value that selects one label ("tessivar.id=42").
std::string LabelFilter(std::string_view label);
Result<ServiceCreated> ParseServiceCreated(std::string_view json);
Result<std::vector<Service>> ParseServiceList(std::string_view json);
Result<std::vector<Task>> ParseTaskList(std::string_view json);
Result<std::vector<Node>> ParseNodeList(std::string_view json);

}  // namespace tessivar::manager::engine
