#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tessivar::support {

// Where one of a child's standard descriptors comes from or goes to.
struct Stream {
  enum class Kind { Null, Pipe, Descriptor };
  Kind kind = Kind::Null;
  int fd = -1;  // for Descriptor: duplicated onto the child's descriptor; the caller keeps its own

  static Stream Null() { return {}; }
  static Stream Pipe() { return {Kind::Pipe, -1}; }
  static Stream Descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

struct SpawnOptions {
  Stream in = Stream::Null();
  Stream out = Stream::Null();
  Stream err = Stream::Pipe();
  // Added to (or replacing in) the portal's own environment, "NAME=value" each. Values handed to a
  // child this way never show on its command line, where every local user could read them.
  std::vector<std::string> env;
};

// A child process started with posix_spawnp from an argument list, never through a shell, in its
// own session (so it cannot prompt on the portal's terminal and can be stopped with everything it
// started), with default signal handling and every inherited descriptor above 2 closed. A child is
// always reaped: by Wait, or else by the destructor.
class ChildProcess {
 public:
  // argv[0] is looked up in PATH. Input defaults to /dev/null, output to /dev/null, standard
  // error to a pipe that Stderr() and Wait() read.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv,
                                                     const SpawnOptions& options);
  // The child speaks over `io_fd` (its descriptors 0 and 1); its standard error goes to a pipe.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv, int io_fd);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reaps a child not yet waited for: gives it two seconds to end on its own (it should once its
  // input is closed), then sends SIGTERM and finally SIGKILL.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // What the child wrote to standard error so far (without waiting), trimmed, at most a few KiB.
  std::string Stderr();

  struct Outcome {
    int status = -1;     // the exit status; -1 when a signal ended the child
    int signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;     // standard output, when it was a pipe
    std::string err;     // standard error (trimmed, at most a few KiB), when it was a pipe
  };
  // Reads the pipes to their end and reaps the child. After `limit` the child's whole session is
  // killed (SIGTERM, then SIGKILL a second later) and the outcome says so. Standard output beyond
  // `out_limit` bytes is an error: the child is killed and nothing is returned. Blocks its caller:
  // never call it on an I/O thread.
  Result<Outcome> Wait(std::chrono::milliseconds limit, std::size_t out_limit);

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  bool WaitFor(std::chrono::milliseconds limit, int* wait_status);
  void KillSession();

  pid_t pid_;
  int out_fd_;
  int err_fd_;
  bool reaped_ = false;
  std::string stderr_;
};

// Runs a command to its end with no standard input, standard output collected and standard error
// collected (or discarded with collect_stderr false). The result's error is set when the command
// cannot be started, runs past `limit`, writes more than `out_limit` bytes, or exits other than
// with status 0; its text then reads "<program>: <what happened>[: <its standard error>]". The
// outcome is filled in whenever the command ran, failed or not.
struct CommandOptions {
  std::chrono::milliseconds limit = std::chrono::minutes(2);
  std::size_t out_limit = std::size_t{256} << 20;
  bool collect_stderr = true;
  std::vector<std::string> env;  // see SpawnOptions::env
};
Result<ChildProcess::Outcome> RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

}  // namespace tessivar::support
