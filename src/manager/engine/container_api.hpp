#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manager/engine/mount.hpp"
#include "support/error.hpp"

namespace tessivar::manager::engine {

class Client;

// The records of the container calls, holding only the fields the Docker back end uses. Field names
// follow the Engine API.

struct PortSummary {
  std::string IP;
  std::uint16_t PrivatePort = 0;
  std::uint16_t PublicPort = 0;  // 0: not published
  std::string Type;
};

struct ContainerSummary {
  std::string ID;
  std::map<std::string, std::string> Labels;
  std::vector<PortSummary> Ports;
};

struct PortBinding {
  std::string HostIp;  // empty: every interface
  std::string HostPort;  // empty: a port of the daemon's choosing
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

// "8888/tcp" to its bindings.
using PortMap = std::map<std::string, std::vector<PortBinding>>;

struct ContainerConfig {
  std::string Image;
  std::vector<std::string> Entrypoint;  // in place of the image's own; left out of the body when empty
  std::vector<std::string> Cmd;
  std::vector<std::string> Env;  // "NAME=value"; left out of the body when empty
  std::map<std::string, std::string> Labels;
  PortMap PortBindings;
  std::int64_t CpuPeriod = 0;
  std::int64_t CpuQuota = 0;
  std::int64_t Memory = 0;
  std::vector<BindMount> Mounts;  // HostConfig.Mounts; left out of the body when empty
};

// State of an inspected container: whether it runs, and how it ended when it does not.
struct ContainerState {
  std::string Status;  // "created", "running", "exited", ...
  bool Running = false;
  bool OOMKilled = false;
  std::int64_t ExitCode = 0;
  std::string Error;  // the daemon's reason when it could not run the container
};

struct ContainerInspect {
  std::string ID;
  PortMap Ports;  // NetworkSettings.Ports; a port the daemon did not publish has no bindings
  ContainerState State{};
};

struct SystemInfo {
  std::int64_t NCPU = 0;
  std::int64_t MemTotal = 0;
};

// The container calls of the Engine API that the Docker back end makes. Every call blocks until
// the daemon answered; a transport failure or a status of 400 or more is an error value.
// Implementations are safe for concurrent calls.
class ContainerAPI {
 public:
  virtual ~ContainerAPI() = default;
  // GET /containers/json: running containers only, no filters, no sizes.
  virtual Result<std::vector<ContainerSummary>> ListContainers() = 0;
  // POST /containers/create: the new container's ID.
  virtual Result<std::string> CreateContainer(const ContainerConfig& config) = 0;
  // POST /containers/{id}/start
  virtual Error StartContainer(std::string_view id) = 0;
  // GET /containers/{id}/json
  virtual Result<ContainerInspect> InspectContainer(std::string_view id) = 0;
  // POST /containers/{id}/kill?signal=...
  virtual Error KillContainer(std::string_view id, std::string_view signal) = 0;
  // GET /info
  virtual Result<SystemInfo> Info() = 0;
  // GET /containers/{id}/logs: the last `tail` lines of the container's output and errors, as
  // text. Implementations that cannot fetch logs answer an error.
  virtual Result<std::string> Logs(std::string_view id, int tail) {
    (void)id;
    (void)tail;
    return {{}, Error("container logs are not available")};
  }
};

// The calls over a client.
std::unique_ptr<ContainerAPI> NewContainerAPI(std::unique_ptr<Client> client);

// Request building and answer parsing, shared with the tests.
std::string CreateContainerBody(const ContainerConfig& config);
Result<std::vector<ContainerSummary>> ParseContainerList(std::string_view json);
Result<std::string> ParseCreated(std::string_view json);
Result<ContainerInspect> ParseContainerInspect(std::string_view json);
Result<SystemInfo> ParseSystemInfo(std::string_view json);
// The text of a logs answer: the daemon's multiplexed frames (8-byte headers) joined, or the bytes
// as they came for a container with a terminal.
std::string DemultiplexLogs(std::string_view raw);

}  // namespace tessivar::manager::engine
