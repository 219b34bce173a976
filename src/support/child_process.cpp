/*
 * Starts programs with posix_spawnp and collects their output under a time and a size limit. Spawn
 * wires the three standard streams and keeps the read ends of the pipes; Wait drains them while it
 * watches for the child's end, and RunCommand turns the result into one answer or error text.
 * WaitFor is the usual place where the child is reaped, and reaped_ records it, so that later
 * calls do not wait for the same pid again. A child still running when its owner drops it is ended
 * by the destructor.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace tessivar::support {
namespace {

constexpr std::size_t kStderrLimit = 4096;

// The cut to the limit comes before the trimming, so blanks left at the end by the cut go too.
std::string Trimmed(std::string text) {
  if (text.size() > kStderrLimit) text.resize(kStderrLimit);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The portal's environment with `extra` added; an extra NAME=value replaces the inherited NAME.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The '=' stays in the name, so an extra "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=/y"
    // alone.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || std::string_view(x).starts_with(name);
    if (!replaced) merged.emplace_back(entry);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// Reads what is there without blocking; false once the writer's end is closed (or on an error).
bool ReadAvailable(int fd, std::string& into, std::size_t keep) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes beyond `keep` are read and dropped, so the writer does not block on a full pipe.
      // With keep 4096 and 4000 bytes held, a read of 500 adds 96 and discards 404.
      const std::size_t room = into.size() < keep ? keep - into.size() : 0;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe with a live writer gives EAGAIN, hence true; n == 0 is end of file, hence
    // false.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

// Runs the child with one descriptor as both its input and its output; only its error stream is
// piped, to be read through Stderr().
Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv, int io_fd) {
  SpawnOptions options;
  options.in = Stream::Descriptor(io_fd);
  options.out = Stream::Descriptor(io_fd);
  options.err = Stream::Pipe();
  return Spawn(argv, options);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                          const SpawnOptions& options) {
  if (argv.empty()) return {nullptr, Error("no program to start")};
  if (options.in.kind == Stream::Kind::Pipe) return {nullptr, Error("a pipe to standard input is not offered")};

  // -1 marks an end that is not open, which lets close_all run at any point of the setup.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a copy of the write end
  // held there would delay end of file. The dup2 copies made for this child do not carry the flag.
  if (options.out.kind == Stream::Kind::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return {nullptr, SystemError("pipe", errno)};
  }
  if (options.err.kind == Stream::Kind::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Closing descriptors may overwrite errno, so it is kept first.
    const int saved = errno;
    close_all();
    return {nullptr, SystemError("pipe", saved)};
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  auto wire = [&](const Stream& stream, int pipe_end, int target, int null_flags) {
    switch (stream.kind) {
      case Stream::Kind::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        break;
      case Stream::Kind::Pipe:
        posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        break;
      case Stream::Kind::Descriptor:
        posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
        break;
    }
  };
  wire(options.in, -1, STDIN_FILENO, O_RDONLY);
  wire(options.out, out_pipe[1], STDOUT_FILENO, O_WRONLY);
  wire(options.err, err_pipe[1], STDERR_FILENO, O_WRONLY);
  // File actions run in the order they were added: this one must follow the dup2 actions, whose
  // sources are usually among the descriptors it closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A blocked or ignored signal stays so across exec. The empty mask and the default actions make
  // the child respond to SIGTERM whatever this process has set for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // SETSID makes the child's pid its process group ID too, which KillSession relies on when it
  // signals -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Both vectors are declared outside the branch because envp points into env_strings and must
  // stay valid until posix_spawnp returns.
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_strings = MergedEnvironment(options.env);
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or its reads would never see end of file. Setting them
  // to -1 keeps close_all from closing them twice.
  for (int* end : {&out_pipe[1], &err_pipe[1]}) {
    if (*end >= 0) ::close(*end);
    *end = -1;
  }
  if (rc != 0) {
    close_all();
    return {nullptr, SystemError("cannot start " + argv[0], rc)};
  }
  // Only the parent's read ends become non-blocking; the child's write ends are separate open
  // files and still block as programs expect.
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  return {std::unique_ptr<ChildProcess>(new ChildProcess(pid, out_pipe[0], err_pipe[0])), {}};
}

std::string ChildProcess::Stderr() {
  if (err_fd_ >= 0) ReadAvailable(err_fd_, stderr_, kStderrLimit);
  return Trimmed(stderr_);
}

// Polls every 5 ms until the child ends or `limit` passes; a limit of zero makes exactly one
// check. `wait_status` is written only by the call that reaps the child, so a caller must keep the
// value from that call.
bool ChildProcess::WaitFor(std::chrono::milliseconds limit, int* wait_status) {
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for: it counts as ended, without a status.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      if (wait_status && r == pid_) *wait_status = status;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Asks the group to stop, allows the child one second, then kills what is left. The last waitpid
// has no time limit, since SIGKILL cannot be caught or ignored.
void ChildProcess::KillSession() {
  // The child leads its own session and process group: whatever it started goes with it.
  ::kill(-pid_, SIGTERM);
  if (WaitFor(std::chrono::milliseconds(1000), nullptr)) {
    ::kill(-pid_, SIGKILL);  // stragglers of the group
    return;
  }
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Runs until the child ends, the time is up or the output exceeds `out_limit`. Running out of time
// is an Outcome with timed_out set, while too much output is an error and the output is dropped.
Result<ChildProcess::Outcome> ChildProcess::Wait(std::chrono::milliseconds limit, std::size_t out_limit) {
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wait_status = 0;
  bool exited = false;
  bool too_much = false;
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    // With no pipe left to read, the loop ends and the WaitFor below uses up the remaining time.
    if (n == 0 || exited) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A short slice: a child that has exited while something it started still holds the pipes
    // open is noticed without waiting for that straggler.
    const int rc = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (rc < 0 && errno != EINTR) break;
    // One byte more than allowed is kept, to tell a full output from an excessive one: with a
    // limit of 10, 10 bytes pass and an 11th trips the check.
    if (out_fd_ >= 0 && !ReadAvailable(out_fd_, outcome.out, out_limit + 1)) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    if (err_fd_ >= 0 && !ReadAvailable(err_fd_, stderr_, kStderrLimit)) {
      ::close(err_fd_);
      err_fd_ = -1;
    }
    if (outcome.out.size() > out_limit) {
      too_much = true;
      break;
    }
    exited = WaitFor(std::chrono::milliseconds(0), &wait_status);
  }
  // Whatever is still buffered after the child's end.
  if (out_fd_ >= 0) ReadAvailable(out_fd_, outcome.out, out_limit + 1);
  if (err_fd_ >= 0) ReadAvailable(err_fd_, stderr_, kStderrLimit);
  if (outcome.out.size() > out_limit) too_much = true;

  // A child may close its pipes and run on, so it gets the rest of the time. One that wrote too
  // much gets none.
  if (!too_much) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    exited = WaitFor(std::max(left, std::chrono::milliseconds(0)), &wait_status);
  }
  if (!exited) {
    KillSession();
    if (too_much) return {{}, Error("wrote more than " + std::to_string(out_limit) + " bytes of output")};
    outcome.timed_out = true;
    outcome.err = Trimmed(stderr_);
    return {std::move(outcome), {}};
  }
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  outcome.err = Trimmed(stderr_);
  if (too_much) return {{}, Error("wrote more than " + std::to_string(out_limit) + " bytes of output")};
  return {std::move(outcome), {}};
}

// After a Wait that reaped the child this returns at once. Otherwise it may block for about three
// seconds before SIGKILL: two for a voluntary end, one after SIGTERM.
ChildProcess::~ChildProcess() {
  if (!WaitFor(std::chrono::milliseconds(2000), nullptr)) {
    ::kill(pid_, SIGTERM);
    if (!WaitFor(std::chrono::milliseconds(1000), nullptr)) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

Result<ChildProcess::Outcome> RunCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  SpawnOptions spawn;
  spawn.out = Stream::Pipe();
  spawn.err = options.collect_stderr ? Stream::Pipe() : Stream::Null();
  spawn.env = options.env;
  auto child = ChildProcess::Spawn(argv, spawn);
  if (child.err) return {{}, child.err};
  // Spawn has refused an empty argv by now, so front() exists.
  const std::string program = argv.front();
  auto waited = child.value->Wait(options.limit, options.out_limit);
  if (waited.err) return {{}, Error(program + ": " + waited.err.text())};
  ChildProcess::Outcome& outcome = waited.value;
  std::string what;
  if (outcome.timed_out) {
    const auto ms = options.limit.count();
    // Whole seconds read as such: 3000 gives "3 s", 1500 gives "1500 ms".
    what = "did not finish within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  } else if (outcome.signal != 0) {
    what = "killed by signal " + std::to_string(outcome.signal);
  } else if (outcome.status != 0) {
    what = "exit status " + std::to_string(outcome.status);
  } else {
    return {std::move(outcome), {}};
  }
  std::string text = program + ": " + what;
  if (!outcome.err.empty()) text += ": " + outcome.err;
  // The outcome goes back beside the error, so a caller can still read the output and status of a
  // failed command.
  return {std::move(outcome), Error(std::move(text))};
}

}  // namespace tessivar::support
