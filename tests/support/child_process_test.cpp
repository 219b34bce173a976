// The launcher every command of the portal goes through (ssh for a remote daemon, the Slurm tools):
// what reaches the child, what comes back, and that nothing is left behind unreaped.
#include "support/child_process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tessivar::support {
namespace {

using namespace std::chrono_literals;

// Ended: no such process, or a zombie waiting for whoever inherited it to reap it.
bool Gone(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ChildProcess, GetsOnlyItsSocketAndIsReaped) {
  // A descriptor the parent leaks without close-on-exec must not reach the child: the pipe's
  // reader sees the end as soon as the parent closes its writer, although the child still runs.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto child = ChildProcess::Spawn({"cat"}, pair[1]);
  ::close(pair[1]);
  ASSERT_FALSE(child.err) << child.err.text();
  const pid_t pid = child.value->pid();
  ::close(leak[1]);
  pollfd p{leak[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char c;
  EXPECT_EQ(::read(leak[0], &c, 1), 0);
  ::close(leak[0]);

  // It speaks over the socket pair: cat echoes.
  ASSERT_EQ(::write(pair[0], "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(::read(pair[0], buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  ::close(pair[0]);  // cat sees the end of its input and exits; the destructor reaps it
  child.value.reset();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto missing = ChildProcess::Spawn({"/nonexistent/ssh"}, STDIN_FILENO);
  EXPECT_TRUE(missing.err);
}

TEST(RunCommand, CollectsOutputAndTellsFailuresApart) {
  struct Case {
    const char* script;
    bool collect_stderr;
    bool fails;
    const char* out;
    const char* error;  // the error's whole text
  };
  const Case cases[] = {
      {"printf 'a,b\\n'; echo noise >&2", true, false, "a,b\n", ""},
      // No standard input: a reader sees its end at once instead of waiting for ever.
      {"cat; echo done", true, false, "done\n", ""},
      {"echo partial; echo 'sbatch: error: invalid partition' >&2; exit 1", true, true, "partial\n",
       "sh: exit status 1: sbatch: error: invalid partition"},
      {"echo said >&2; exit 3", false, true, "", "sh: exit status 3"},
      {"kill -9 $$", true, true, "", "sh: killed by signal 9"},
  };
  for (const auto& c : cases) {
    CommandOptions options;
    options.collect_stderr = c.collect_stderr;
    auto run = RunCommand({"sh", "-c", c.script}, options);
    EXPECT_EQ(static_cast<bool>(run.err), c.fails) << c.script;
    EXPECT_EQ(run.err.text(), c.error) << c.script;
    EXPECT_EQ(run.value.out, c.out) << c.script;
  }
  auto missing = RunCommand({"/nonexistent/squeue"});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.text(), "cannot start /nonexistent/squeue: No such file or directory");
}

TEST(RunCommand, EndsWhatRunsTooLongWithEverythingItStarted) {
  CommandOptions options;
  options.limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; it must go with the child's session.
  auto run = RunCommand({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.text(), "sh: did not finish within 300 ms");
  EXPECT_TRUE(run.value.timed_out);
  const pid_t grandchild = std::atoi(run.value.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Gone(grandchild)) << "the backgrounded sleep still runs";

  options.limit = 10s;
  options.out_limit = 1000;
  auto flood = RunCommand({"sh", "-c", "yes | head -c 100000"}, options);
  ASSERT_TRUE(flood.err);
  EXPECT_EQ(flood.err.text(), "sh: wrote more than 1000 bytes of output");
}

TEST(RunCommand, AddsEnvironmentWithoutTheCommandLine) {
  ::setenv("TESSIVAR_CHILD_TEST", "inherited", 1);
  CommandOptions options;
  options.env = {"TESSIVAR_CHILD_TEST=replaced", "TESSIVAR_SECRET=s3cr3t"};
  auto run = RunCommand({"sh", "-c", "echo \"$TESSIVAR_CHILD_TEST $TESSIVAR_SECRET\"; env | grep -c ^TESSIVAR_CHILD_TEST="},
                        options);
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.value.out, "replaced s3cr3t\n1\n");
  auto plain = RunCommand({"sh", "-c", "echo \"$TESSIVAR_CHILD_TEST\""});
  EXPECT_EQ(plain.value.out, "inherited\n");
  ::unsetenv("TESSIVAR_CHILD_TEST");
}

}  // namespace
}  // namespace tessivar::support
