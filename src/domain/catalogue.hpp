#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::domain {

// Registries of the images that name one.
inline constexpr std::string_view JupyterRegistry = "quay.io";
inline constexpr std::string_view NVIDIARegistry = "nvcr.io";

// How a flavor's workload is started; each kind turns the environment's ID into an argument list.
enum class CommandKind { Notebook, Editor, NVIDIANotebook };

struct Flavor {
  std::string Name;
  std::string Image;
  std::string Description;
  CommandKind CommandBuilder = CommandKind::Notebook;
  std::string Port;  // "8888/tcp"
  // The cookie the server takes its secret from, for servers that take it as a cookie rather than
  // as an Authorization field; empty for the others.
  std::string SecretCookie;
  // Where the user's work folder is mounted in the workload: the folder the server opens on.
  std::string WorkDir;

  // The arguments the workload starts with, for the ID written in decimal. A new list each call.
  std::vector<std::string> Command(std::string_view id) const;
  // The program that takes those arguments in place of the image's own entry point; empty when the
  // image's entry point stays.
  std::vector<std::string> Entrypoint() const;
};

struct Resources {
  float CPUs = 0;
  float GPUs = 0;
  float Memory = 0;  // gigabytes of 10^9 bytes
  std::string Name;
  std::string Description;
};

// The two catalogues, built before anything else runs and only read afterwards. std::map walks
// them in ascending name order, which is the order pages show them in.
const std::map<std::string, Flavor, std::less<>>& Flavors();
const std::map<std::string, Resources, std::less<>>& Allocations();

// Exact, case-sensitive lookups.
std::optional<Flavor> LookupFlavor(std::string_view name);
std::optional<Resources> LookupAllocation(std::string_view name);

// The entries by their own names.
const Flavor& JupyterJulia();
const Flavor& JupyterR();
const Flavor& JupyterSciPy();
const Flavor& JupyterPyTorch();
const Flavor& JupyterTensorflow();
const Flavor& OpenVSCode();
const Flavor& NVIDIAPyTorch();

}  // namespace tessivar::domain
