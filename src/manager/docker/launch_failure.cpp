/*
 * Turns refused Docker calls and stopped containers into Progress values in phase Failed, each
 * with a cause and a readable detail. The two refusals pass their error through DaemonMessage,
 * which relies on the exact wording Client::Send gives a daemon error, so the two must change
 * together.
 */
#include "manager/docker/launch_failure.hpp"

namespace tessivar::manager::docker {

std::string DaemonMessage(const Error& err) {
  const std::string text = err.text();
  constexpr std::string_view kPrefix = "error response from daemon (status ";
  if (!text.starts_with(kPrefix)) return text;
  // The search starts after the prefix, so the first match closes the status number and a later
  // "): " stays in the message.
  const auto end = text.find("): ", kPrefix.size());
  return end == std::string::npos ? text : text.substr(end + 3);
}

Progress CreateRefused(std::string_view image, const Error& err) {
  const std::string message = DaemonMessage(err);
  Progress p;
  p.phase = Phase::Failed;
  // The status is sought in the full error text, since DaemonMessage has cut it from message.
  if (err.text().find("(status 404)") != std::string::npos || message.find("No such image") != std::string::npos) {
    p.cause = Cause::ImageMissing;
    p.detail = "The image " + std::string(image) + " is not available: " + message;
  } else {
    p.cause = Cause::BackEnd;
    p.detail = "The Docker daemon refused to create the container: " + message;
  }
  return p;
}

Progress StartRefused(const Error& err) {
  return Progress{Phase::Failed, "The Docker daemon could not start the container: " + DaemonMessage(err),
                  Cause::BackEnd, std::nullopt};
}

std::string LastLines(std::string_view text, std::size_t lines) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::size_t start = text.size();
  // Walks back until the given number of line feeds is met: "a\nb\nc" with 2 stops after the first
  // one and gives "b\nc".
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == lines) break;
  }
  return std::string(text.substr(start));
}

Progress Stopped(const engine::ContainerState& state, std::string_view logs) {
  Progress p;
  p.phase = Phase::Failed;
  // Tested first, because a container killed for memory has an exit code too, which would hide the
  // real cause.
  if (state.OOMKilled) {
    p.cause = Cause::OutOfMemory;
    p.detail = "The environment ran out of memory and was stopped; try a larger allocation.";
  } else {
    p.cause = Cause::ExitedBeforeServing;
    p.detail = "The environment exited with code " + std::to_string(state.ExitCode) + " before its server answered.";
    if (!state.Error.empty()) p.detail += " " + state.Error;
  }
  const std::string tail = LastLines(logs, 5);
  if (!tail.empty()) p.detail += "\nLast lines of its output:\n" + tail;
  return p;
}

}  // namespace tessivar::manager::docker
