#pragma once

#include <chrono>
#include <memory>

#include "manager/manager.hpp"
#include "secrets/environment_secrets.hpp"
#include "service/lifetime.hpp"

namespace tessivar::usage {

// Asks a Jupyter server about its use, the way the relay reaches it (the back end's route, the
// environment's secret): "/_/{id}/api/status" for its last activity and
// "/_/{id}/api/kernels?no_track_activity=1" for busy kernels; both asks leave the server's own
// activity record as it was. Environments of other flavors, and servers that do not answer within
// `timeout`, give nothing. Blocking: for the lifetime task only.
std::unique_ptr<service::UsageProbe> NewJupyterProbe(manager::Manager& manager,
                                                     const secrets::EnvironmentSecrets* secrets,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace tessivar::usage
