#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tessivar::manager::engine::detail {

// A child process whose standard input and output are one end of a socket pair, and whose
// standard error goes to a pipe the parent reads for error messages. Started with posix_spawnp,
// never through a shell, in its own session (so it cannot prompt on the portal's terminal), with
// default signal handling and every inherited descriptor above 2 closed.
class ChildProcess {
 public:
  // argv[0] is looked up in PATH. `io_fd` becomes the child's descriptors 0 and 1; the caller keeps
  // its own copy and closes it when done.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv, int io_fd);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reaps the child: waits for it to end on its own (it should once its input is closed), then
  // sends SIGTERM and finally SIGKILL.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // What the child wrote to standard error so far (without waiting), trimmed, at most a few KiB.
  std::string Stderr();

 private:
  ChildProcess(pid_t pid, int stderr_fd) : pid_(pid), stderr_fd_(stderr_fd) {}
  bool WaitFor(std::chrono::milliseconds limit);

  pid_t pid_;
  int stderr_fd_;
  std::string stderr_;
};

}  // namespace tessivar::manager::engine::detail
