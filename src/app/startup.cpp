#include "app/startup.hpp"

#include "app/markers.hpp"
#include "support/log.hpp"

namespace tessivar::app {

int Run(const Options& options) {
  log::Info("initialising server", {{"address", options.address}});
  log::Debug("application state is stored in", {{"dir", options.app_state}});
  log::Debug("application config is read from", {{"dir", options.app_config}});
  StartMarkerTask(options.app_config);
  log::Fatal("could not start server; the web front is not built yet");
}

}  // namespace tessivar::app
