/*
 * Pins the catalogue of container images and resource sizes, and the command lines that start
 * them. Lookups go by exact name; a flavor's Entrypoint, where it has one, followed by Command for
 * an environment's ID makes the argument list, and the ID places the server under its own path,
 * such as /_/12/. The last test runs such a list as a real process, so it needs a POSIX shell, a
 * stat that knows -c and a writable temporary directory.
 */
#include "domain/catalogue.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>


namespace tessivar::domain {
namespace {

TEST(Catalogue, HoldsExactlyTheSevenFlavorsAndTwoAllocations) {
  EXPECT_EQ(Flavors().size(), 7u);
  EXPECT_EQ(Allocations().size(), 2u);
  EXPECT_EQ(JupyterSciPy().Image, "quay.io/jupyter/scipy-notebook:2025-09-16");
  EXPECT_EQ(OpenVSCode().Image, "gitpod/openvscode-server:1.103.1");
  EXPECT_EQ(OpenVSCode().Port, "3000/tcp");
  EXPECT_EQ(NVIDIAPyTorch().Image, "nvcr.io/nvidia/pytorch:25.08-py3");
  EXPECT_EQ(JupyterPyTorch().Description, JupyterTensorflow().Description);
  EXPECT_FLOAT_EQ(LookupAllocation("tiny")->CPUs, 1.5f);
  // The cast cuts 1.5 down to 1, so code that needs the half CPU has to keep the float.
  EXPECT_EQ(static_cast<int>(LookupAllocation("tiny")->CPUs), 1);
  EXPECT_FLOAT_EQ(LookupAllocation("small")->Memory, 8.0f);
}

// Nothing is trimmed or folded: a capital letter or a trailing space is enough to miss.
TEST(Catalogue, LookupsAreExact) {
  EXPECT_TRUE(LookupFlavor("jupyter/scipy"));
  EXPECT_FALSE(LookupFlavor("Jupyter/SciPy"));
  EXPECT_FALSE(LookupFlavor(""));
  EXPECT_TRUE(LookupAllocation("small"));
  EXPECT_FALSE(LookupAllocation("small "));
}

// The notebooks name no token: they take it from the environment the back end sets.
TEST(Catalogue, CommandBuildersGiveTheArgumentLists) {
  // The list holds one string per argument, so the two single quotes are part of the argument's
  // text.
  EXPECT_EQ(JupyterR().Command("7"),
            (std::vector<std::string>{"start-notebook.py", "--NotebookApp.password=''", "--ServerApp.base_url=/_/7/"}));
  EXPECT_EQ(OpenVSCode().Command("12"),
            (std::vector<std::string>{"--server-base-path=/_/12/", "--telemetry=off"}));
  EXPECT_EQ(NVIDIAPyTorch().Command("3"),
            (std::vector<std::string>{"jupyter", "lab", "--NotebookApp.password=''", "--ServerApp.base_url=/_/3/"}));
  auto first = JupyterR().Command("1");
  first[0] = "changed";
  EXPECT_EQ(JupyterR().Command("1")[0], "start-notebook.py");
}

TEST(Catalogue, OnlyTheEditorReplacesItsImagesEntryPoint) {
  for (const auto& [name, flavor] : Flavors()) {
    // An empty entry point means that the image keeps its own.
    EXPECT_EQ(flavor.Entrypoint().empty(), flavor.CommandBuilder != CommandKind::Editor) << name;
    EXPECT_EQ(flavor.SecretCookie, flavor.CommandBuilder == CommandKind::Editor ? "vscode-tkn" : "") << name;
  }
}

// The editor's entry point run by a real shell, with a server of our own in the image's place that
// writes down what it was given: the token arrives in a private file, never as an argument.
TEST(Catalogue, TheEditorStartsWithItsTokenInAPrivateFile) {
  namespace fs = std::filesystem;
  // The process ID in the name keeps test runs at the same time out of each other's files.
  const fs::path root = fs::temp_directory_path() / ("tessivar-editor-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  const fs::path out = root / "seen";
  {
    std::ofstream server(root / "bin/openvscode-server");
    // The script writes one line per argument, then walks the arguments to find the value after
    // --connection-token-file and appends that file's content and mode. It removes the token file
    // last, once both have been read.
    server << "#!/bin/sh\n"
              "for a in \"$@\"; do echo \"arg:$a\"; done >\"" << out.string() << "\"\n"
              "while [ $# -gt 0 ]; do [ \"$1\" = --connection-token-file ] && f=$2; shift; done\n"
              "echo \"token:$(cat \"$f\")\" >>\"" << out.string() << "\"\n"
              "echo \"mode:$(stat -c %a \"$f\")\" >>\"" << out.string() << "\"\n"
              "rm -f \"$f\"\n";
  }
  // Without the execute bit the entry point could not start the script.
  fs::permissions(root / "bin/openvscode-server", fs::perms::owner_all);

  std::vector<std::string> argv = OpenVSCode().Entrypoint();
  for (auto& a : OpenVSCode().Command("12")) argv.push_back(a);
  // posix_spawn wants a null-terminated array of char pointers. They point into the strings of
  // argv, which must therefore not change or go away before the call.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string root_var = "OPENVSCODE_SERVER_ROOT=" + root.string();
  std::string token_var = "JUPYTER_TOKEN=0123abcd";
  std::string path_var = "PATH=/usr/bin:/bin";
  std::string tmp_var = "TMPDIR=" + root.string();
  // This is the child's whole environment; nothing is inherited from the test. TMPDIR puts the
  // token file under root, where the check below expects it.
  char* env[] = {root_var.data(), token_var.data(), path_var.data(), tmp_var.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env), 0);
  int status = 0;
  // The output is complete only once the child has ended, so the wait comes before the reading.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream seen(out);
  std::stringstream text;
  text << seen.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Six arguments, then the token and the mode. The assertion stops the test here, as the lines
  // are indexed next.
  ASSERT_EQ(lines.size(), 8u) << text.str();
  const std::vector<std::string> head(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(head, (std::vector<std::string>{"arg:--host", "arg:0.0.0.0", "arg:--connection-token-file"}));
  // The file's name is random, so only its directory can be compared.
  EXPECT_EQ(lines[3].rfind("arg:" + root.string() + "/", 0), 0u) << lines[3];  // mktemp in $TMPDIR
  EXPECT_EQ(lines[4], "arg:--server-base-path=/_/12/");
  EXPECT_EQ(lines[5], "arg:--telemetry=off");
  EXPECT_EQ(lines[6], "token:0123abcd");
  // Mode 600 lets the owner alone read and write the file.
  EXPECT_EQ(lines[7], "mode:600");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessivar::domain
