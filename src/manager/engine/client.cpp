/*
 * Speaks HTTP to a Docker daemon over a Unix socket, TCP, TLS or an ssh command, chosen from the
 * host's scheme. Call converts JSON and goes through Send, which turns error statuses into errors,
 * then Do, which settles the API version and prefixes the path, then RoundTrip, which borrows or
 * dials a connection. The idle connections, the version and the negotiated flag are shared between
 * threads under mu_, which is released before any exchange with the daemon.
 */
#include "manager/engine/client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <optional>

#include "manager/engine/ssh_url.hpp"

namespace tessivar::manager::engine {
namespace {

// Methods that RoundTrip may send twice even after the daemon received the first copy. POST is
// left out: a repeated create could make a second container.
bool Idempotent(std::string_view method) { return method == "GET" || method == "HEAD" || method == "DELETE"; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The daemon explains failures as {"message": "..."}; anything else is quoted as it came.
std::string DaemonMessage(const Response& response) {
  // With an error code, parse reports a body that is not JSON instead of throwing, and the plain
  // text below is used.
  boost::system::error_code ec;
  auto value = boost::json::parse(response.body, ec);
  if (!ec && value.is_object()) {
    if (auto* m = value.as_object().if_contains("message"); m && m->is_string()) {
      return std::string(m->as_string());
    }
  }
  // Quotes at most 512 bytes, so a long error page cannot swamp the message.
  auto text = Trimmed(response.body.substr(0, 512));
  return text.empty() ? "no message" : text;
}

// Picks the dialer by scheme. An empty host matches none and is reported as unsupported, so a
// default must be filled in before this point.
Result<std::unique_ptr<Dialer>> DialerFor(const Options& options) {
  TransportLimits limits{options.dial_timeout, options.body_limit};
  const std::string& host = options.host;
  auto invalid = [&](const std::string& why) -> Result<std::unique_ptr<Dialer>> {
    return {nullptr, Error("problem with docker host \"" + host + "\", " + why)};
  };
  if (host.starts_with("ssh://")) {
    auto target = ParseSSHURL(host);
    if (target.err) return {nullptr, target.err};
    return {NewCommandDialer(host, SSHArguments(target.value), limits), {}};
  }
  if (host.starts_with("unix://")) {
    std::string path = host.substr(7);
    if (path.empty()) return invalid("no socket path");
    return {NewUnixDialer(host, std::move(path), limits), {}};
  }
  if (host.starts_with("tcp://") || host.starts_with("http://") || host.starts_with("https://")) {
    auto parsed = boost::urls::parse_uri(host);
    if (!parsed) return invalid(parsed.error().message());
    std::string name = std::string(parsed->host_address());
    if (name.empty()) return invalid("no host name");
    std::string port = parsed->has_port() ? std::string(parsed->port()) : (options.tls ? "2376" : "2375");
    if (!options.tls_files.ca.empty()) {
      auto dialer = NewTLSDialer(host, std::move(name), std::move(port), options.tls_files, limits);
      if (dialer.err) return {nullptr, Error::Wrap("failed to create tls config: " + dialer.err.text(), dialer.err)};
      return dialer;
    }
    if (options.tls || parsed->scheme() == "https") {
      return NewTLSDialer(host, std::move(name), std::move(port), options.cert_path, limits);
    }
    return {NewTCPDialer(host, std::move(name), std::move(port), limits), {}};
  }
  return invalid("unsupported scheme (use unix://, tcp:// or ssh://)");
}

}  // namespace

// Percent-encodes everything but the unreserved URL characters. The slash is encoded too, so the
// result fits in one path segment or query value: "a/b:1" becomes "a%2Fb%3A1".
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char from a byte above 127 would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::unique_ptr<Client>> Client::New(const Options& options) {
  auto dialer = DialerFor(options);
  if (dialer.err) return {nullptr, dialer.err};
  return {std::make_unique<Client>(std::move(dialer.value), options), {}};
}

Client::Client(std::unique_ptr<Dialer> dialer, const Options& options)
    : dialer_(std::move(dialer)),
      request_timeout_(options.request_timeout),
      max_idle_(options.max_idle),
      negotiate_(options.negotiate),
      version_(options.api_version) {}

// Comparing numbers puts "1.9" (1009) below "1.41" (1041), which comparing text would not. "1",
// ".41", "1." and "1.41x" give nullopt.
std::optional<int> VersionNumber(std::string_view text) {
  // "1.41" as 1041: major * 1000 + minor, for comparing.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  int major = 0, minor = 0;
  auto [p1, e1] = std::from_chars(text.data(), text.data() + dot, major);
  auto [p2, e2] = std::from_chars(text.data() + dot + 1, text.data() + text.size(), minor);
  // from_chars stops quietly at the first character it cannot use, so the end pointers are checked
  // to refuse trailing text.
  if (e1 != std::errc() || e2 != std::errc() || p1 != text.data() + dot || p2 != text.data() + text.size()) {
    return std::nullopt;
  }
  return major * 1000 + minor;
}

// Ours is the ceiling: 1.45 against a daemon's 1.41 gives 1.41, and 1.41 against 1.45 stays 1.41.
// An unreadable daemon version keeps ours; an unreadable or empty one of ours yields to the
// daemon's.
std::string LowerVersion(const std::string& ours, const std::string& theirs) {
  auto a = VersionNumber(ours), b = VersionNumber(theirs);
  if (!b) return ours;
  if (!a) return theirs;
  return *b < *a ? theirs : ours;
}

// Calls RoundTrip directly with an unversioned path; going through Do would start negotiating
// again without end. On failure negotiated_ stays false, so the next request tries again.
Error Client::Negotiate() {
  Request request;
  request.method = "GET";
  request.target = "/version";
  auto response = RoundTrip(request);
  if (response.err) return response.err;
  if (response.value.status >= 400) {
    return Error("problem negotiating the API version with " + dialer_->Address() + ", status " +
                 std::to_string(response.value.status) + ": " + DaemonMessage(response.value));
  }
  // The response's own api_version is the fallback; an ApiVersion string in the body replaces it.
  std::string theirs = response.value.api_version;
  boost::system::error_code ec;
  auto value = boost::json::parse(response.value.body, ec);
  if (!ec && value.is_object()) {
    if (auto* v = value.as_object().if_contains("ApiVersion"); v && v->is_string()) theirs = std::string(v->as_string());
  }
  // Version and flag change under one lock, so a thread that sees negotiated_ set also reads the
  // settled version.
  std::lock_guard lock(mu_);
  version_ = LowerVersion(version_, theirs);
  negotiated_ = true;
  return {};
}

std::string Client::APIVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

// When negotiation is on and still pending, the version set here is only a ceiling that Negotiate
// may lower.
void Client::SetAPIVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

// Takes the most recently returned connection first, as it is the least likely to have timed out.
// Returns nullptr once the pool is empty, and the caller then dials.
std::unique_ptr<Connection> Client::TakeIdle() {
  for (;;) {
    std::unique_ptr<Connection> connection;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) return nullptr;
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    if (connection->Reusable()) return connection;
    // A connection the daemon closed meanwhile is dropped here, outside the lock.
  }
}

void Client::PutIdle(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mu_);
  if (idle_.size() < max_idle_) {
    idle_.push_back(std::move(connection));
    return;
  }
  lock.unlock();  // a surplus connection (and an ssh child) is closed without the lock
}

// The connection belongs to this call alone for the whole exchange, so concurrent requests never
// share one. After an error it is destroyed, not pooled. An HTTP error status still counts as
// success here; Negotiate and Send check it.
Result<Response> Client::RoundTrip(const Request& request) {
  for (int attempt = 0;; ++attempt) {
    auto connection = TakeIdle();
    // Only a pooled connection can have gone stale while idle, so a failure on a newly dialed one
    // is reported at once.
    const bool reused = connection != nullptr;
    if (!connection) {
      auto dialed = dialer_->Dial();
      if (dialed.err) return {{}, dialed.err};
      connection = std::move(dialed.value);
    }
    auto exchange = connection->RoundTrip(request, request_timeout_);
    if (exchange.err) {
      // A kept-alive connection may have been closed by the daemon just as it was taken: try once
      // more on a fresh one when the request cannot have been acted on, or repeating it is safe.
      const bool retry = reused && attempt == 0 && exchange.no_answer &&
                         (!exchange.written || Idempotent(request.method));
      if (retry) continue;
      return {{}, Error("problem talking to the Docker daemon at " + dialer_->Address() + ", " +
                        request.method + " " + request.target + ": " + exchange.err.text())};
    }
    if (connection->Reusable()) PutIdle(std::move(connection));
    return {std::move(exchange.response), {}};
  }
}

Result<Response> Client::Do(std::string_view method, std::string_view path, std::string body, bool json) {
  if (negotiate_) {
    bool settled;
    {
      // The lock covers just this read, because Negotiate takes mu_ itself.
      std::lock_guard lock(mu_);
      settled = negotiated_;
    }
    // Concurrent first requests may each negotiate; they settle on the same version.
    if (!settled) {
      if (auto err = Negotiate()) return {{}, err};
    }
  }
  Request request;
  request.method = std::string(method);
  const std::string version = APIVersion();
  // Version "1.41" and "/containers/json" give "/v1.41/containers/json"; with no version the path
  // goes out unchanged.
  request.target = version.empty() ? std::string(path) : "/v" + version + std::string(path);
  request.body = std::move(body);
  request.json = json;
  return RoundTrip(request);
}

Result<std::string> Client::Send(std::string_view method, std::string_view path, std::string body, bool json) {
  auto response = Do(method, path, std::move(body), json);
  if (response.err) return {{}, response.err};
  // Statuses below 400 pass, including the 304 Docker answers when a container is already started
  // or stopped. DaemonMessage and CreateRefused in launch_failure.cpp match on this wording.
  if (response.value.status >= 400) {
    return {{}, Error("error response from daemon (status " + std::to_string(response.value.status) +
                      "): " + DaemonMessage(response.value))};
  }
  return {std::move(response.value.body), {}};
}

Result<boost::json::value> Client::Call(std::string_view method, std::string_view path,
                                        const boost::json::value* body) {
  auto text = body ? Send(method, path, boost::json::serialize(*body), true) : Send(method, path);
  if (text.err) return {{}, text.err};
  // Successful answers may have no body, as with status 204; they become JSON null instead of a
  // parse error.
  if (Trimmed(text.value).empty()) return {nullptr, {}};
  boost::system::error_code ec;
  auto value = boost::json::parse(text.value, ec);
  if (ec) {
    return {{}, Error("problem parsing the answer to " + std::string(method) + " " + std::string(path) + ", " +
                      ec.message())};
  }
  return {std::move(value), {}};
}

}  // namespace tessivar::manager::engine
