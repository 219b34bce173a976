/*
 * Overlays the environment on the defaults of Options, through a lookup passed in by the caller;
 * unset (null) and empty variables look alike.
 */
#include "manager/engine/options.hpp"

namespace tessivar::manager::engine {

Options OptionsFromEnvironment(const Getenv& getenv) {
  auto value = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  Options options;
  if (auto host = value("DOCKER_HOST"); !host.empty()) options.host = host;
  if (auto version = value("DOCKER_API_VERSION"); !version.empty()) {
    // Drops one leading "v", since api_version is kept without it: "v1.43" becomes "1.43".
    if (version.front() == 'v') version.erase(0, 1);
    options.api_version = version;
  }
  const std::string cert_path = value("DOCKER_CERT_PATH");
  // Any non-empty value counts, so even "0" turns TLS on.
  const bool verify = !value("DOCKER_TLS_VERIFY").empty();
  if (verify || !cert_path.empty()) {
    options.tls = true;
    options.cert_path = !cert_path.empty() ? cert_path : value("HOME") + "/.docker";
  }
  return options;
}

}  // namespace tessivar::manager::engine
