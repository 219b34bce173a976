#pragma once

#include <string>
#include <string_view>

#include "manager/engine/container_api.hpp"
#include "manager/progress.hpp"
#include "support/error.hpp"

namespace tessivar::manager::docker {

// The daemon's own words from a client error ("error response from daemon (status 404): No such
// image: x" gives "No such image: x"); the whole text when it is not a daemon's answer.
std::string DaemonMessage(const Error& err);

// A refused container creation: the image missing (the daemon answers 404 for it), or another
// refusal, with the daemon's message.
Progress CreateRefused(std::string_view image, const Error& err);

// A container the daemon created but could not start (a bad command, a port taken).
Progress StartRefused(const Error& err);

// A container that stopped before its server answered: out of memory, or its exit code and the
// last lines of its output (`logs`, possibly empty).
Progress Stopped(const engine::ContainerState& state, std::string_view logs);

// At most the last `lines` lines of `text`, without a trailing line feed.
std::string LastLines(std::string_view text, std::size_t lines);

}  // namespace tessivar::manager::docker
