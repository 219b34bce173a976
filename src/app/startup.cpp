#include "app/startup.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/markers.hpp"
#include "auth/saml/saml.hpp"
#include "auth/whitelist/whitelist.hpp"
#include "http/listener.hpp"
#include "manager/docker/docker.hpp"
#include "manager/slurm/slurm.hpp"
#include "manager/swarm/swarm.hpp"
#include "queue/fifo.hpp"
#include "repository/file_system.hpp"
#include "service/expiry.hpp"
#include "service/synchronize.hpp"
#include "support/log.hpp"
#include "web/server.hpp"

namespace tessivar::app {
namespace {

// The user names the cookie sign-in accepts. Fixed: the command line cannot change it.
const std::vector<std::string>& whitelist() {
  static const std::vector<std::string> names = {"anonymous"};
  return names;
}

std::unique_ptr<auth::Authentication> newAuthentication(const Options& options) {
  if (options.saml) {
    // Checked in this order, before the state file is opened.
    const std::pair<const std::string*, const char*> required[] = {
        {&options.saml_cert, "cert"}, {&options.saml_key, "key"}, {&options.saml_idp, "idp"}, {&options.saml_url, "url"}};
    for (const auto& [value, flag] : required) {
      if (value->empty()) log::Fatal(std::string("missing value for flag ") + flag);
    }
    auth::saml::Options saml;
    saml.cert_file = options.saml_cert;
    saml.key_file = options.saml_key;
    saml.idp_metadata_url = options.saml_idp;
    saml.root_url = options.saml_url;
    saml.idp_logout_host = options.saml_idp_logout;
    saml.fetch.wait = std::chrono::duration_cast<std::chrono::milliseconds>(options.saml_idp_wait);
    return auth::saml::NewSAML(saml);
  }
  return std::make_unique<auth::whitelist::Whitelist>(whitelist());
}

// The Swarm back end; its four settings are checked here, after the state file has been opened.
std::unique_ptr<manager::Manager> newSwarm(const Options& options) {
  const std::pair<const char*, const std::string*> required[] = {
      {"cacert", &options.swarm_cacert}, {"cert", &options.swarm_cert},
      {"host", &options.swarm_host},     {"key", &options.swarm_key}};
  for (const auto& [flag, value] : required) {
    if (value->empty()) log::Fatal(std::string("missing value for flag ") + flag);
  }
  return manager::swarm::NewSwarm(options.swarm_host, options.swarm_cacert, options.swarm_cert, options.swarm_key);
}

std::unique_ptr<manager::Manager> newManager(const Options& options, repository::Repository& store) {
  if (options.swarm) return newSwarm(options);
  if (options.slurm) return manager::slurm::NewSlurm();
  // Ends the process itself when the daemon cannot be reached or its state cannot be rebuilt.
  return manager::docker::NewDocker(options.docker_host, store);
}

}  // namespace

int Run(const Options& options) {
  std::unique_ptr<auth::Authentication> authentication = newAuthentication(options);

  log::Info("initialising server", {{"address", options.address}});
  log::Debug("application state is stored in", {{"dir", options.app_state}});
  log::Debug("application config is read from", {{"dir", options.app_config}});

  const std::string state_file = options.app_state + "tessivar.db.json";
  auto opened = repository::FileSystemFromFile(state_file);
  if (opened.err) log::Fatal(opened.err.text());
  // A store that cannot save would take launches it then forgets: refuse to start instead.
  if (Error err = repository::CheckStateDirectory(state_file, *repository::NewSystemFileOps())) {
    log::Fatal(err.text());
  }
  repository::Repository& store = *opened.value.store;

  std::unique_ptr<manager::Manager> backend = newManager(options, store);

  domain::Configuration configuration;
  configuration.MaxCapacity = options.capacity;
  configuration.MaxPerUserLimit = options.limit;
  configuration.EnvExpiry = options.expiry;
  // The request queue has room for MaxCapacity records; the API fills it, the poll task drains it.
  std::unique_ptr<queue::Queue<domain::Environment>> requests =
      queue::NewFIFO<domain::Environment>(static_cast<std::size_t>(configuration.MaxCapacity));
  std::unique_ptr<web::Server> server =
      web::NewServer(configuration, *authentication, store, *backend, *requests, options.app_data);

  service::Synchronize(*requests, store, *backend);

  // Everything below lives until the process ends: nothing is torn down and this frame never
  // returns, so the tasks may hold on to it.
  std::thread([&backend, &requests, &store] { backend->Poll(*requests, store); }).detach();
  service::StartExpiryTask(*requests, store);
  StartMarkerTask(options.app_config);

  http::ListenOptions serving;
  serving.address = options.address;
  const auto millis = [](std::chrono::nanoseconds d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d);
  };
  serving.bounds.head = millis(options.head_timeout);
  serving.bounds.idle = millis(options.idle_timeout);
  serving.bounds.progress = millis(options.body_timeout);
  serving.connections_per_address = static_cast<std::size_t>(options.max_connections_per_address);
  auto listener = http::Listen(serving, *server);
  if (listener.err) log::Fatal("could not start server; " + listener.err.text());
  const Error err = listener.value->Run();
  log::Fatal("could not start server; " + (err ? err.text() : std::string("the listener stopped")));
}

}  // namespace tessivar::app
