#include "app/startup.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "app/markers.hpp"
#include "auth/saml/saml.hpp"
#include "auth/whitelist/whitelist.hpp"
#include "http/listener.hpp"
#include "manager/docker/docker.hpp"
#include "manager/slurm/slurm.hpp"
#include "manager/swarm/swarm.hpp"
#include "queue/fifo.hpp"
#include "repository/file_system.hpp"
#include "secrets/environment_secrets.hpp"
#include "secrets/instance.hpp"
#include "secrets/key_file.hpp"
#include "service/expiry.hpp"
#include "service/launch_progress.hpp"
#include "service/readiness_watch.hpp"
#include "service/lifetime.hpp"
#include "service/synchronize.hpp"
#include "support/log.hpp"
#include "usage/jupyter_probe.hpp"
#include "web/server.hpp"
#include "work/folders.hpp"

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
    saml.host_only_cookies = !options.environment_domain.empty();
    saml.fetch.wait = std::chrono::duration_cast<std::chrono::milliseconds>(options.saml_idp_wait);
    return auth::saml::NewSAML(saml);
  }
  return std::make_unique<auth::whitelist::Whitelist>(whitelist());
}

// The Swarm back end; its four settings are checked here, after the state file has been opened.
std::unique_ptr<manager::Manager> newSwarm(const Options& options, const secrets::EnvironmentSecrets& secrets,
                                           std::string instance) {
  const std::pair<const char*, const std::string*> required[] = {
      {"cacert", &options.swarm_cacert}, {"cert", &options.swarm_cert},
      {"host", &options.swarm_host},     {"key", &options.swarm_key}};
  for (const auto& [flag, value] : required) {
    if (value->empty()) log::Fatal(std::string("missing value for flag ") + flag);
  }
  return manager::swarm::NewSwarm(options.swarm_host, options.swarm_cacert, options.swarm_cert, options.swarm_key,
                                  secrets, std::move(instance));
}

std::unique_ptr<manager::Manager> newManager(const Options& options, repository::Repository& store,
                                             const secrets::EnvironmentSecrets& secrets, std::string instance) {
  if (options.swarm) return newSwarm(options, secrets, std::move(instance));
  if (options.slurm) {
    return manager::slurm::NewSlurm(secrets, {options.slurm_submit_as == "user", options.slurm_user_map}, store);
  }
  // Ends the process itself when the daemon cannot be reached or its state cannot be rebuilt.
  return manager::docker::NewDocker(options.docker_host, store, &secrets, std::move(instance));
}

// Environments on origins of their own, when an environment domain is given. A domain the
// portal's own name is under (or that is under it) would let an environment's pages set cookies the
// portal reads: refused.
std::unique_ptr<web::EnvironmentOrigins> environmentOrigins(const Options& options, const secrets::Key& key) {
  if (options.environment_domain.empty()) return nullptr;
  web::EnvironmentDomain domain;
  std::string error;
  if (!web::ParseEnvironmentDomain(options.environment_domain, domain, error)) log::Fatal(error, 2);
  std::chrono::seconds lifetime{0};
  if (options.saml) {
    auto root = boost::urls::parse_absolute_uri(options.saml_url);
    std::string portal = root ? std::string(root->host()) : std::string();
    for (char& c : portal) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto under = [](const std::string& name, const std::string& parent) {
      return name == parent || (name.size() > parent.size() && name.ends_with("." + parent));
    };
    if (!portal.empty() && (under(portal, domain.host) || under(domain.host, portal))) {
      log::Fatal("the environment domain " + domain.host + " must not be the portal's host " + portal +
                     ", nor a name above or below it",
                 2);
    }
    lifetime = std::chrono::hours(1);  // a sign-in of the portal lasts an hour
  }
  const bool https = options.secure_cookies || options.saml_url.starts_with("https://");
  log::Info("environments served on origins of their own", {{"domain", domain.host}});
  return std::make_unique<web::EnvironmentOrigins>(std::move(domain), key, https, lifetime);
}

// Each user's work folder, or none without -work-root. Containers (Docker, Swarm) run as the
// images' user, who gets the folders; Slurm's jobs run as the portal's own user, who keeps them.
std::unique_ptr<work::Folders> openWorkFolders(const Options& options) {
  if (options.work_root.empty()) return nullptr;
  std::optional<work::Owner> owner;
  if (options.swarm || !options.slurm) owner = work::kImageUser;
  auto opened = work::Folders::Open(options.work_root, owner);
  if (opened.err) log::Fatal(opened.err.text());
  log::Info("work folders", {{"root", opened.value->Root()}});
  if (!opened.value->OwnerWarning().empty()) {
    log::Warn("work folders stay the portal's user's; images that run as another user cannot write to them",
              {{"err", opened.value->OwnerWarning()}});
  }
  return std::move(opened.value);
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

  // The key every environment's secret is derived from: made at the first start, then only read.
  auto key = secrets::LoadOrCreateKey(secrets::KeyPathFor(state_file));
  if (key.err) log::Fatal(key.err.text());
  const secrets::EnvironmentSecrets environment_secrets(key.value);
  std::unique_ptr<web::EnvironmentOrigins> origins = environmentOrigins(options, key.value);
  key.value = {};
  std::string instance = options.instance.empty() ? secrets::DefaultInstance(state_file) : options.instance;
  log::Info("portal instance", {{"instance", instance}});

  std::unique_ptr<manager::Manager> backend = newManager(options, store, environment_secrets, std::move(instance));
  std::unique_ptr<work::Folders> work_folders = openWorkFolders(options);
  if (work_folders) backend->UseWorkFolders(work_folders.get());

  domain::Configuration configuration;
  configuration.MaxCapacity = options.capacity;
  configuration.MaxPerUserLimit = options.limit;
  configuration.EnvExpiry = options.expiry;
  // The request queue has room for MaxCapacity records; the API fills it, the poll task drains it.
  std::unique_ptr<queue::Queue<domain::Environment>> requests =
      queue::NewFIFO<domain::Environment>(static_cast<std::size_t>(configuration.MaxCapacity));
  std::unique_ptr<web::Server> server =
      web::NewServer(configuration, *authentication, store, *backend, *requests, options.app_data,
                     options.secure_cookies, &environment_secrets);
  if (origins) server->ServeEnvironmentsOnOrigins(std::move(origins));
  server->LimitSignIns(static_cast<double>(options.signin_rate),
                       std::chrono::duration_cast<std::chrono::milliseconds>(options.signin_delay));

  // Launches' progress, in memory: the back end reports to it, the progress API and the metrics read it.
  static service::LaunchProgress progress(configuration.EnvExpiry);
  backend->ReportProgressTo(progress);
  server->ShowProgressFrom(progress);

  if (work_folders) server->UseWorkFolders(work_folders.get());

  service::Synchronize(*requests, store, *backend);

  // Everything below lives until the process ends: nothing is torn down and this frame never
  // returns, so the tasks may hold on to it.
  std::thread([&backend, &requests, &store] { backend->Poll(*requests, store); }).detach();
  service::StartExpiryTask(*requests, store);
  service::StartReadinessWatch(progress, *backend, store);
  service::LifetimeSettings lifetime_settings;
  lifetime_settings.expiry = options.expiry;
  lifetime_settings.idle_stop = options.idle_stop;
  lifetime_settings.max_lifetime = options.max_lifetime;
  lifetime_settings.warn_before = options.warn_before;
  std::unique_ptr<service::UsageProbe> probe = usage::NewJupyterProbe(*backend, &environment_secrets);
  service::Lifetimes lifetimes(lifetime_settings, probe.get());
  server->UseLifetimes(lifetimes);
  service::StartLifetimeTask(lifetimes, *requests, store);
  StartMarkerTask(options.app_config);

  http::ListenOptions serving;
  serving.address = options.address;
  serving.portal_cookies = web::PortalCookies();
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
