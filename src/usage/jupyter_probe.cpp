/*
 * Asks a notebook server over HTTP when it was last active and whether a kernel is busy. Ask
 * filters by flavor, gets the route from the manager and then makes up to two requests through
 * Get, first for the status and then for the kernels. Get hides asynchronous I/O behind a blocking
 * call by running a private io_context on the caller's thread. A failure before the status is
 * parsed yields no answer, while a failure in the kernels step keeps what the status gave.
 */
#include "usage/jupyter_probe.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <optional>
#include <string>

#include "domain/catalogue.hpp"
#include "support/log.hpp"

namespace tessivar::usage {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A flavor missing from the catalogue counts as not Jupyter, so such an environment is not
// contacted.
bool IsJupyter(const domain::Environment& env) {
  const auto& flavors = domain::Flavors();
  auto it = flavors.find(env.Flavor);
  return it != flavors.end() && (it->second.CommandBuilder == domain::CommandKind::Notebook ||
                                 it->second.CommandBuilder == domain::CommandKind::NVIDIANotebook);
}

// One GET with everything (resolving, connecting, the exchange) bounded by `timeout`. The body of
// a 200 answer, or nothing.
std::optional<std::string> Get(const manager::RelayTarget& target, const std::string& path,
                               const std::string& authorization, std::chrono::milliseconds timeout) {
  // Declared before the resolver and the stream so that it is destroyed after them, as both depend
  // on it. The handlers below capture locals by reference, which holds because they run inside
  // run_for, before this function returns.
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request(http::verb::get, path, 11);
  request.set(http::field::host, target.host + ":" + target.port);
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
  request.set(http::field::accept, "application/json");
  http::response<http::string_body> response;
  bool done = false;
  beast::error_code failure;
  // Set once and not renewed, so connecting, writing and reading share a single deadline instead
  // of getting a full timeout apiece.
  stream.expires_after(timeout);
  resolver.async_resolve(target.host, target.port, [&](beast::error_code ec, tcp::resolver::results_type hosts) {
    // A failed step records its error and starts no further operation. The context then runs out
    // of work and run_for returns early.
    if (ec) return void(failure = ec);
    stream.async_connect(hosts, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return void(failure = ec);
      http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) {
          if (ec) return void(failure = ec);
          done = true;
        });
      });
    });
  });
  // The stream's deadline does not cover name resolution, so this limit bounds that as well. The
  // extra 100 ms lets the stream's own timeout fire first and leave its error in failure.
  io.run_for(timeout + std::chrono::milliseconds(100));
  // done is set by the last handler alone, so an exchange cut off midway is not taken for an
  // answer.
  if (!done || failure || response.result_int() != 200) {
    log::Debug("environment did not tell its use",
               {{"path", path}, {"err", failure ? failure.message() : std::to_string(response.result_int())}});
    return std::nullopt;
  }
  return std::move(response.body());
}

// Gives nothing for a value that is not a string or not a valid RFC 3339 time, so a malformed
// field does not spoil the rest of the answer.
std::optional<Timestamp> TimeOf(const boost::json::value& v) {
  if (!v.is_string()) return std::nullopt;
  Timestamp t;
  if (!ParseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()), t)) return std::nullopt;
  return t;
}

class JupyterProbe final : public service::UsageProbe {
 public:
  JupyterProbe(manager::Manager& manager, const secrets::EnvironmentSecrets* secrets, std::chrono::milliseconds timeout)
      : manager_(manager), secrets_(secrets), timeout_(timeout) {}

  // Blocks for as long as its requests take: with two of them, up to about twice the timeout plus
  // 200 ms. No value means the use is unknown, which callers must keep apart from a Usage that
  // reports no activity.
  std::optional<service::Usage> Ask(const domain::Environment& env) override {
    if (!IsJupyter(env)) return std::nullopt;
    auto route = manager_.Route(env.ID);
    if (route.err) return std::nullopt;
    const std::string authorization = secrets_ ? *secrets_->Authorization(env) : std::string();
    const std::string base = "/_/" + std::to_string(env.ID) + "/api/";
    // The status handler does not count as use itself; the kernels list is asked not to.
    auto status = Get(route.value, base + "status", authorization, timeout_);
    if (!status) return std::nullopt;
    service::Usage usage;
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(*status, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    if (const auto* last = parsed.get_object().if_contains("last_activity")) usage.last_activity = TimeOf(*last);
    const auto* kernels = parsed.get_object().if_contains("kernels");
    // With no kernels none can be busy, so the second request is saved. A count that is missing or
    // not an integer does not stop here, and the list is asked for.
    if (kernels && kernels->is_int64() && kernels->get_int64() == 0) return usage;
    // If this request fails or its body is not a JSON array, the last activity is still returned
    // and busy is left as it was.
    if (auto list = Get(route.value, base + "kernels?no_track_activity=1", authorization, timeout_)) {
      const boost::json::value all = boost::json::parse(*list, ec);
      if (!ec && all.is_array()) {
        for (const auto& kernel : all.get_array()) {
          if (!kernel.is_object()) continue;
          const auto* state = kernel.get_object().if_contains("execution_state");
          // One busy kernel is enough; entries of an unexpected shape are skipped.
          if (state && state->is_string() && state->get_string() == "busy") usage.busy = true;
        }
      }
    }
    return usage;
  }

 private:
  // Held by reference, so the manager must outlive the probe.
  manager::Manager& manager_;
  // Not owned. Null is allowed: the authorization text is then empty and Get leaves the header
  // out.
  const secrets::EnvironmentSecrets* secrets_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<service::UsageProbe> NewJupyterProbe(manager::Manager& manager,
                                                     const secrets::EnvironmentSecrets* secrets,
                                                     std::chrono::milliseconds timeout) {
  return std::make_unique<JupyterProbe>(manager, secrets, timeout);
}

}  // namespace tessivar::usage
