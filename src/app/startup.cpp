#include "app/startup.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/markers.hpp"
#include "auth/whitelist/whitelist.hpp"
#include "http/server.hpp"
#include "manager/docker/docker.hpp"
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
    // The SAML service provider builds here and checks its own options; this build has none.
    log::Fatal("saml authentication is not available in this build");
  }
  return std::make_unique<auth::whitelist::Whitelist>(whitelist());
}

std::unique_ptr<manager::Manager> newManager(const Options& options, repository::Repository& store) {
  if (options.swarm) log::Fatal("the swarm back end is not available in this build");
  if (options.slurm) log::Fatal("the slurm back end is not available in this build");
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
  std::unique_ptr<web::Server> server =
      web::NewServer(configuration, *authentication, store, *backend, options.app_data);

  service::Synchronize(server->Queue(), store, *backend);

  // Everything below lives until the process ends: nothing is torn down and this frame never
  // returns, so the tasks may hold on to it.
  std::thread([&backend, &server, &store] { backend->Poll(server->Queue(), store); }).detach();
  service::StartExpiryTask(server->Queue(), store);
  StartMarkerTask(options.app_config);

  http::ServerOptions serving;
  serving.address = options.address;
  auto listener = http::Listen(serving, *server);
  if (listener.err) log::Fatal("could not start server; " + listener.err.text());
  const Error err = listener.value->Run();
  log::Fatal("could not start server; " + (err ? err.text() : std::string("the listener stopped")));
}

}  // namespace tessivar::app
