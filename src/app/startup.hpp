#pragma once

#include "app/options.hpp"

namespace tessivar::app {

// The start-up sequence after the command line: authentication, store, back end, server,
// synchronisation, background tasks, then serving. Returns only when serving ends (exit status).
int Run(const Options& options);

}  // namespace tessivar::app
