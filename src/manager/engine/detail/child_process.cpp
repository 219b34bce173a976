/*
 * Starts a program with its input and output on a given descriptor, collects its error text and
 * reaps it. Spawn prepares descriptors, signals and session, then hands the pipe's read end to the
 * new object; Stderr drains that pipe without blocking, and the destructor waits before it resorts
 * to signals. Once a wait has reaped the child its pid may be reused, so no signal may follow.
 */
#include "manager/engine/detail/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tessivar::manager::engine::detail {
namespace {

constexpr std::size_t kStderrLimit = 4096;

Error SystemError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv, int io_fd) {
  if (argv.empty()) return {nullptr, Error("no program to start")};
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {nullptr, SystemError("pipe", errno)};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, io_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, io_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // File actions run in the order they were added, so this must come after the dup2 calls, whose
  // source descriptors it closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A blocked or ignored signal stays so across exec. Without this reset the child could inherit a
  // state in which SIGTERM from the destructor has no effect.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number and does not report through errno, hence `rc` in the
  // message.
  if (rc != 0) {
    ::close(err_pipe[0]);
    return {nullptr, SystemError("cannot start " + argv[0], rc)};
  }
  ::fcntl(err_pipe[0], F_SETFL, ::fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
  return {std::unique_ptr<ChildProcess>(new ChildProcess(pid, err_pipe[0])), {}};
}

std::string ChildProcess::Stderr() {
  char buf[1024];
  // Text gathered by earlier calls is kept, so each call returns the whole text so far. The last
  // read may pass the limit (4095 + 1024 bytes), which the substr below cuts back.
  while (stderr_.size() < kStderrLimit) {
    const ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n <= 0) break;
    stderr_.append(buf, static_cast<std::size_t>(n));
  }
  std::string text = stderr_.substr(0, kStderrLimit);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

bool ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended. The test comes
    // before the deadline check, so even a zero limit looks once.
    if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildProcess::~ChildProcess() {
  if (!WaitFor(std::chrono::milliseconds(2000))) {
    ::kill(pid_, SIGTERM);
    if (!WaitFor(std::chrono::milliseconds(1000))) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block without a limit; it is repeated only when
      // a signal interrupts it.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(stderr_fd_);
}

}  // namespace tessivar::manager::engine::detail
