#include "domain/catalogue.hpp"

namespace tessivar::domain {
namespace {

std::string Jupyter(std::string_view path) { return std::string(JupyterRegistry) + "/" + std::string(path); }

// Where a user's work folder appears: below the folder each server opens on, or that folder itself
// where the image leaves it empty (the editor's workspace). The NVIDIA image keeps its examples in
// /workspace, so the folder goes beside them rather than over them.
constexpr std::string_view kNotebookWork = "/home/jovyan/work";
constexpr std::string_view kEditorWork = "/home/workspace";
constexpr std::string_view kNVIDIAWork = "/workspace/work";

const std::string kDeepLearning =
    "a CUDA accelerated Jupyter notebook that bundles popular Python deep learning libraries";

struct Catalogue {
  Flavor julia{"jupyter/julia", Jupyter("jupyter/julia-notebook:2025-09-16"),
               "a Jupyter notebook bundled with popular packages from the Julia ecosystem",
               CommandKind::Notebook, "8888/tcp", "", std::string(kNotebookWork)};
  Flavor r{"jupyter/r", Jupyter("jupyter/r-notebook:2025-09-16"),
           "a Jupyter notebook bundled with popular packages from the R ecosystem",
           CommandKind::Notebook, "8888/tcp", "", std::string(kNotebookWork)};
  Flavor scipy{"jupyter/scipy", Jupyter("jupyter/scipy-notebook:2025-09-16"),
               "a Jupyter notebook bundled with popular packages from the scientific Python ecosystem",
               CommandKind::Notebook, "8888/tcp", "", std::string(kNotebookWork)};
  Flavor pytorch{"jupyter/pytorch", Jupyter("jupyter/pytorch-notebook:cuda12-2025-09-16"),
                 kDeepLearning, CommandKind::Notebook, "8888/tcp", "", std::string(kNotebookWork)};
  Flavor tensorflow{"jupyter/tensorflow", Jupyter("jupyter/tensorflow-notebook:cuda-2025-09-16"),
                    kDeepLearning, CommandKind::Notebook, "8888/tcp", "", std::string(kNotebookWork)};
  Flavor vscode{"openvscode/python", "gitpod/openvscode-server:1.103.1",
                "a VS Code instance with built-in extensions, including grammars and snippets for "
                "many languages",
                CommandKind::Editor, "3000/tcp", "vscode-tkn", std::string(kEditorWork)};
  Flavor nvidia{"nvidia/pytorch", std::string(NVIDIARegistry) + "/nvidia/pytorch:25.08-py3",
                "NVIDIA built environment bundled with PyTorch and Jupyter notebook",
                CommandKind::NVIDIANotebook, "8888/tcp", "", std::string(kNVIDIAWork)};

  std::map<std::string, Resources, std::less<>> allocations{
      {"tiny", Resources{1.5f, 0, 2, "tiny", "1.5 CPU and 2GB of memory."}},
      {"small", Resources{2, 0, 8, "small", "2 CPUs and 8GB of memory."}},
  };
  std::map<std::string, Flavor, std::less<>> flavors{
      {julia.Name, julia},   {r.Name, r},           {scipy.Name, scipy},   {pytorch.Name, pytorch},
      {tensorflow.Name, tensorflow}, {vscode.Name, vscode}, {nvidia.Name, nvidia},
  };
};

// The editor image's own entry point starts the server with --without-connection-token, which
// cannot be undone by arguments; this one starts it with the environment's secret instead, read
// from the variable into a file only the server's user can read (the container's /tmp; the
// server reads the file once, at start-up), so the secret never shows on a command line. An empty
// variable makes an empty file, which the server refuses to start with: no token means no server.
constexpr std::string_view kEditorStart =
    "umask 077 && f=$(mktemp) && printf '%s' \"$JUPYTER_TOKEN\" >\"$f\" && "
    "exec \"${OPENVSCODE_SERVER_ROOT:-/home/.openvscode-server}/bin/openvscode-server\" "
    "--host 0.0.0.0 --connection-token-file \"$f\" \"$@\"";

// Built on first use, which start-up forces before any other thread exists.
const Catalogue& Get() {
  static const Catalogue catalogue;
  return catalogue;
}

}  // namespace

// The notebooks take no token argument: with none, Jupyter reads its token from the JUPYTER_TOKEN
// variable the back end sets, so the environment's secret never shows on a command line.
std::vector<std::string> Flavor::Command(std::string_view id) const {
  const std::string base = "--ServerApp.base_url=/_/" + std::string(id) + "/";
  switch (CommandBuilder) {
    case CommandKind::Notebook:
      return {"start-notebook.py", "--NotebookApp.password=''", base};
    case CommandKind::Editor:
      return {"--server-base-path=/_/" + std::string(id) + "/", "--telemetry=off"};
    case CommandKind::NVIDIANotebook:
      return {"jupyter", "lab", "--NotebookApp.password=''", base};
  }
  return {};
}

std::vector<std::string> Flavor::Entrypoint() const {
  if (CommandBuilder == CommandKind::Editor) return {"/bin/sh", "-c", std::string(kEditorStart), "openvscode-server"};
  return {};
}

const std::map<std::string, Flavor, std::less<>>& Flavors() { return Get().flavors; }
const std::map<std::string, Resources, std::less<>>& Allocations() { return Get().allocations; }

std::optional<Flavor> LookupFlavor(std::string_view name) {
  const auto& flavors = Flavors();
  auto it = flavors.find(name);
  if (it == flavors.end()) return std::nullopt;
  return it->second;
}

std::optional<Resources> LookupAllocation(std::string_view name) {
  const auto& allocations = Allocations();
  auto it = allocations.find(name);
  if (it == allocations.end()) return std::nullopt;
  return it->second;
}

const Flavor& JupyterJulia() { return Get().julia; }
const Flavor& JupyterR() { return Get().r; }
const Flavor& JupyterSciPy() { return Get().scipy; }
const Flavor& JupyterPyTorch() { return Get().pytorch; }
const Flavor& JupyterTensorflow() { return Get().tensorflow; }
const Flavor& OpenVSCode() { return Get().vscode; }
const Flavor& NVIDIAPyTorch() { return Get().nvidia; }

}  // namespace tessivar::domain
