// A signed-in user's relayed requests and other users' sign-ins while unauthenticated requests
// flood the portal, side by side in one run: first quiet, then with wrk sending `GET /` without a
// sign-in as fast as the portal answers.
//
//   saml_flood DEPLOY_DIR [--seconds N] [--connections C] [--wrk-threads T] [--signin-rate R]
//              [--signin-delay MS] [--wrk-cpus LIST]
//              [--rounds N] [--flood-path P] [--json FILE] [--max-ratio X] [--max-added-ms M]
//              [--idp-nice N] [--trace DIR]
//
// In one process: the real listener and web server with the SAML sign-in, an identity provider on
// the same library (it answers each sign-in request with a signed response), an environment whose
// server is a second listener answering "OK" at once, and in-memory store and back end. The
// flood comes from 127.0.0.1 (wrk), the signed-in user and the signing-in users from 127.0.0.2.
// Quiet and flooded phases alternate for --rounds rounds; each prints the user's relayed GET
// p50/p99 (one request every 2 ms on a kept-alive connection) and the sign-ins completed, and the
// last line gives the flooded p99 as a ratio of the quiet one (the median round's). With
// --max-ratio the exit status is 1 when the ratio is above it (and, with --max-added-ms, the
// flooded p99 more than that above the quiet one), when a sign-in failed or when none completed
// during the flood. --flood-path "/ping" floods with the portal's cheapest answer instead, for
// comparison: what any flood at saturation costs the relay on this machine. --signin-delay holds
// the cap's 429 that long (the portal's -signin-delay; 0: at once); --wrk-cpus pins wrk (taskset).
// --idp-nice: the priority of the signing-in users and their identity provider (10; 0: the
// portal's own). --trace DIR writes each phase's relayed GETs (when sent, how long) to
// DIR/quietN.csv and DIR/floodN.csv: where in a phase the slow ones fall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// lasso includes these inside its extern "C" block, where their C++ parts do not compile: they
// come first.
#include <glib-object.h>
#include <glib.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlreader.h>
#include <xmlsec/keys.h>
#include <xmlsec/xmlenc.h>

#include <lasso/lasso.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "auth/saml/jwt.hpp"
#include "auth/saml/saml.hpp"
#include "http/listener.hpp"
#include "queue/fifo.hpp"
#include "support/log.hpp"
#include "testing/fake_manager.hpp"
#include "testing/fake_repository.hpp"
#include "web/server.hpp"
#include "self_signed.hpp"

namespace {

using namespace tessivar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string idpMetadata(const std::string& cert) {
  return std::string(R"(<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="http://idp.invalid/metadata">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)") +
         bench::CertificateBody(cert) + R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="http://idp.invalid/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>
)";
}

std::string iso(std::time_t t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The environment's server: every request answered "OK" at once.
class Upstream final : public http::Application {
 public:
  http::Decision Route(const http::RequestHead&) override {
    http::Decision d;
    d.kind = http::Decision::Kind::Respond;
    d.response.headers.push_back({"Content-Type", "text/plain"});
    d.response.body = "OK\n";
    return d;
  }
  // Route answers everything itself; a worker is never asked.
  void HandleLater(http::Request, http::Routed, std::shared_ptr<http::Reply> reply) override { reply->Send({}); }
};

// One HTTP/1.1 client connection from a chosen source address, blocking, kept alive.
class Connection {
 public:
  Connection(const char* source, std::uint16_t port) : source_(source), port_(port) {}
  ~Connection() { close(); }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };
  // Sends one request and reads its answer; status 0 when the connection failed.
  Answer Exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return {};
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        Answer a = read();
        if (a.status != 0) {
          if (a.head.find("\r\nConnection: close") != std::string::npos) close();
          return a;
        }
      }
      close();  // a kept-alive connection the server closed: once more on a new one
    }
    return {};
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close();
      return false;
    }
    buffer_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  Answer read() {
    Answer a;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    a.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      if (auto at = a.head.find(name); at != std::string::npos) length = std::stoul(a.head.substr(at + std::strlen(name)));
    }
    while (buffer_.size() < length) {
      if (!fill()) return {};
    }
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    a.status = std::atoi(a.head.c_str() + 9);
    return a;
  }

  const char* source_;
  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

std::string field(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string formEncode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// The identity provider: answers one sign-in request (the redirect's query) with a signed response.
class IdentityProvider {
 public:
  IdentityProvider(const std::string& cert, const std::string& key, const std::string& sp_metadata) {
    server_ = lasso_server_new_from_buffers(idpMetadata(cert).c_str(), key.c_str(), nullptr, cert.c_str());
    if (server_ == nullptr) throw std::runtime_error("identity provider: bad key");
    server_->signature_method = LASSO_SIGNATURE_METHOD_RSA_SHA256;
    lasso_server_add_provider_from_buffer(server_, LASSO_PROVIDER_ROLE_SP, sp_metadata.c_str(), nullptr, nullptr);
  }
  ~IdentityProvider() { lasso_server_destroy(server_); }

  // The form body to post to the assertion consumer, or "" when the request was refused.
  std::string Answer(const std::string& query) {
    LassoLogin* login = lasso_login_new(server_);
    std::string form;
    if (lasso_login_process_authn_request_msg(login, query.c_str()) == 0) {
      lasso_login_validate_request_msg(login, TRUE, TRUE);
      const std::time_t t = std::time(nullptr);
      lasso_login_build_assertion(login, LASSO_SAML2_AUTHN_CONTEXT_PASSWORD, iso(t).c_str(), nullptr,
                                  iso(t - 30).c_str(), iso(t + 3600).c_str());
      if (lasso_login_build_authn_response_msg(login) == 0) {
        LassoProfile* profile = LASSO_PROFILE(login);
        form = "SAMLResponse=" + formEncode(profile->msg_body);
        if (profile->msg_relayState) form += "&RelayState=" + formEncode(profile->msg_relayState);
      }
    }
    g_object_unref(login);
    return form;
  }

 private:
  LassoServer* server_;
};

struct Latencies {
  std::vector<double> ms;
  std::vector<double> sent;  // when each request went out, ms into the phase (--trace)
  int failed = 0;
  double Quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  }
};

struct SignIns {
  int completed = 0;
  int refused = 0;  // 429 or 503: told to come back
  int failed = 0;
  std::vector<double> ms;
};

// The signed-in user: one relayed GET every 2 ms on a kept-alive connection, until `stop`.
Latencies Probe(std::uint16_t port, const std::string& token, const std::atomic<bool>& stop) {
  Latencies out;
  const auto began = Clock::now();
  Connection c("127.0.0.2", port);
  const std::string request = "GET /_/1/api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: token=" + token + "\r\n\r\n";
  auto next = Clock::now();
  while (!stop.load()) {
    const auto start = Clock::now();
    Connection::Answer a = c.Exchange(request);
    const auto took = Clock::now() - start;
    if (a.status == 200 && a.body == "OK\n") {
      out.ms.push_back(std::chrono::duration<double, std::milli>(took).count());
      out.sent.push_back(std::chrono::duration<double, std::milli>(start - began).count());
    } else {
      ++out.failed;
    }
    next += 2ms;
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
  return out;
}

// Users signing in one after another (a new browser each time), until `stop`. Their browsers and
// the identity provider are other machines in a real deployment; here they share the portal's
// cores, so this thread runs at `idp_nice`: at the portal's own priority the provider's signatures
// would be counted as the portal's delays.
int idp_nice = 10;  // --idp-nice

SignIns SignInLoop(std::uint16_t port, IdentityProvider& idp, const std::atomic<bool>& stop) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), idp_nice);
  SignIns out;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  while (!stop.load()) {
    const auto start = Clock::now();
    Connection c("127.0.0.2", port);
    Connection::Answer started = c.Exchange("GET /environments HTTP/1.1\r\n" + host + "\r\n");
    if (started.status == 429 || started.status == 503) {
      ++out.refused;
      std::this_thread::sleep_for(200ms);
      continue;
    }
    const std::string location = field(started.head, "Location");
    const std::string tracking = field(started.head, "Set-Cookie");
    std::string form;
    if (started.status == 302 && location.find('?') != std::string::npos && tracking.starts_with("saml_")) {
      form = idp.Answer(location.substr(location.find('?') + 1));
    }
    if (form.empty()) {
      ++out.failed;
      continue;
    }
    Connection::Answer done = c.Exchange("POST /saml/acs HTTP/1.1\r\n" + host + "Cookie: " +
                                         tracking.substr(0, tracking.find(';')) +
                                         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                         std::to_string(form.size()) + "\r\n\r\n" + form);
    if (done.status == 429 || done.status == 503) {
      ++out.refused;
    } else if (done.status == 302 && done.head.find("Set-Cookie: token=ey") != std::string::npos &&
               field(done.head, "Location") == "/environments") {
      ++out.completed;
      out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++out.failed;
      std::cerr << "sign-in failed: " << done.status << "\n" << done.head << "\n";
    }
    std::this_thread::sleep_for(250ms);  // about four a second: within the cap of their address
  }
  return out;
}

// wrk flooding unauthenticated GET / until it ends; its summary lines.
std::string wrk_cpus;  // --wrk-cpus: pin wrk to these CPUs (taskset), away from the portal's

std::string Flood(std::uint16_t port, const std::string& path, int seconds, int connections, int threads) {
  const std::string command = (wrk_cpus.empty() ? std::string() : "taskset -c " + wrk_cpus + " ") + "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                              std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
  }
  return out;
}

// wrk's count of answers other than 2xx and 3xx (the flood's 429s and 503s).
long WrkRefused(const std::string& out) {
  const std::size_t at = out.find("Non-2xx or 3xx responses:");
  return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 25);
}

double WrkRate(const std::string& out) {
  const std::size_t at = out.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

// The machine's load average over 1, 5 and 15 minutes: what the figures shared the CPUs with.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Phase {
  Latencies relay;
  SignIns sign_ins;
  double flood_rate = 0;
  long flood_refused = 0;  // the flood's answers other than 2xx and 3xx
  std::string wrk;
};

std::string flood_path = "/";  // --flood-path: "/ping" gives the cheapest answer for comparison

Phase RunPhase(std::uint16_t port, const std::string& token, IdentityProvider& idp, int seconds, bool flood,
               int connections, int threads) {
  Phase phase;
  std::atomic<bool> stop{false};
  std::thread probe([&] { phase.relay = Probe(port, token, stop); });
  std::thread signer([&] { phase.sign_ins = SignInLoop(port, idp, stop); });
  if (flood) {
    phase.wrk = Flood(port, flood_path, seconds, connections, threads);
    phase.flood_rate = WrkRate(phase.wrk);
    phase.flood_refused = WrkRefused(phase.wrk);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  stop = true;
  probe.join();
  signer.join();
  return phase;
}

void Print(const char* name, const Phase& p) {
  std::printf("%-6s relayed GET p50 %.3f ms p99 %.3f ms (%zu samples, %d failed); sign-ins %d completed, %d refused, "
              "%d failed (p50 %.1f ms)",
              name, p.relay.Quantile(0.5), p.relay.Quantile(0.99), p.relay.ms.size(), p.relay.failed,
              p.sign_ins.completed, p.sign_ins.refused, p.sign_ins.failed,
              Latencies{p.sign_ins.ms, {}, 0}.Quantile(0.5));
  if (p.flood_rate > 0) std::printf("; flood %.0f requests/s, %ld not 2xx/3xx", p.flood_rate, p.flood_refused);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: saml_flood DEPLOY_DIR [--seconds N] [--connections C] [--wrk-threads T] "
                 "[--signin-rate R] [--signin-delay MS] [--wrk-cpus LIST] [--rounds N] [--flood-path P] [--json FILE] [--max-ratio X] [--max-added-ms M] [--idp-nice N] [--trace DIR]\n";
    return 2;
  }
  std::string deploy = argv[1];
  if (!deploy.ends_with('/')) deploy += '/';
  int seconds = 5, connections = 64, threads = 2, rounds = 3;
  double signin_rate = web::Server::kSignInsPerSecond, max_ratio = 0, max_added_ms = 0;
  std::string json, trace;
  std::chrono::milliseconds hold = web::SignInLimit::kHold;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds") seconds = std::stoi(value);
    else if (flag == "--flood-path") flood_path = value;
    else if (flag == "--max-added-ms") max_added_ms = std::stod(value);
    else if (flag == "--rounds") rounds = std::max(1, std::stoi(value));
    else if (flag == "--connections") connections = std::stoi(value);
    else if (flag == "--wrk-threads") threads = std::stoi(value);
    else if (flag == "--signin-rate") signin_rate = std::stod(value);
    else if (flag == "--signin-delay") hold = std::chrono::milliseconds(std::stoi(value));
    else if (flag == "--wrk-cpus") wrk_cpus = value;
    else if (flag == "--json") json = value;
    else if (flag == "--trace") trace = value;
    else if (flag == "--idp-nice") idp_nice = std::stoi(value);
    else if (flag == "--max-ratio") max_ratio = std::stod(value);
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  log::SetThreshold(log::Level::Error);

  const std::uint16_t port = freePort();
  const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto [idp_cert, idp_key] = bench::SelfSignedKeyPair("idp");
  auto [sp_cert, sp_key] = bench::SelfSignedKeyPair("portal");
  std::shared_ptr<const auth::saml::KeyPair> key = auth::saml::KeyPairFromPEM(sp_cert, sp_key).value;
  auto saml = auth::saml::SAML::Build(root, key, idpMetadata(idp_cert), "idp.invalid");
  if (saml.err) {
    std::cerr << saml.err.text() << "\n";
    return 1;
  }
  IdentityProvider idp(idp_cert, idp_key, saml.value->Provider().Metadata());

  // The environment's server.
  Upstream upstream_app;
  http::ListenOptions upstream_options;
  upstream_options.address = "127.0.0.1:0";
  upstream_options.io_threads = 1;
  upstream_options.worker_threads = 1;
  auto upstream = http::Listen(upstream_options, upstream_app);
  if (upstream.err) {
    std::cerr << upstream.err.text() << "\n";
    return 1;
  }
  std::thread upstream_thread([&] { upstream.value->Run(); });

  // The portal, with one running environment of the signed-in user.
  const std::string user = "alice@example.org";
  fakes::FakeRepository repo;
  domain::Environment env;
  env.ID = 1;
  env.User = user;
  env.Flavor = "jupyter/scipy";
  env.Status = domain::Status::Running;
  env.Expiry = Timestamp{4102444800, 0, Timestamp::Zone::UTC, 0};
  env.Allocation = "tiny";
  repo.Create(env);
  fakes::FakeManager manager;
  manager.SetRoute(1, {"http", "127.0.0.1", std::to_string(upstream.value->Port())});
  auto queue = queue::NewFIFO<domain::Environment>(8);
  auto templates = web::TemplateSet::Load(deploy + "templates/");
  if (templates.err) {
    std::cerr << templates.err.text() << "\n";
    return 1;
  }
  web::Server server(domain::Configuration{}, *saml.value, repo, manager, *queue, templates.value, deploy);
  server.LimitSignIns(signin_rate, hold);
  http::ListenOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  options.portal_cookies = web::PortalCookies();
  auto portal = http::Listen(options, server);
  if (portal.err) {
    std::cerr << portal.err.text() << "\n";
    return 1;
  }
  std::thread portal_thread([&] { portal.value->Run(); });

  boost::json::object claims;
  claims["use"] = "sign-in";
  claims["sub"] = "alice";
  claims["attr"] = boost::json::object{{"eduPersonPrincipalName", boost::json::array{user}}};
  const std::string token = auth::saml::SignRS256(claims, *key, root, root, std::time(nullptr), std::chrono::hours(1));

  std::printf("portal: %u I/O threads, %u workers, sign-in cap %.0f/s per address, over it 429 held %lld ms; "
              "flood: wrk -t%d -c%d%s%s on %s, %d s a phase; load average %s\n",
              options.io_threads, options.worker_threads, signin_rate, static_cast<long long>(hold.count()), threads, connections, wrk_cpus.empty() ? "" : " on CPUs ",
              wrk_cpus.c_str(), flood_path.c_str(), seconds, LoadAverage().c_str());
  RunPhase(port, token, idp, 1, false, connections, threads);  // warm-up: caches, connections
  // Quiet and flooded in turns, so that both see the same machine; the ratio is the median round's.
  std::vector<double> ratios;
  Phase quiet_all, flood_all;
  for (int round = 1; round <= rounds; ++round) {
    const Phase quiet = RunPhase(port, token, idp, seconds, false, connections, threads);
    const Phase flood = RunPhase(port, token, idp, seconds, true, connections, threads);
    std::printf("round %d\n", round);
    Print("quiet", quiet);
    Print("flood", flood);
    if (!trace.empty()) {
      for (auto [name, phase] : {std::pair{"quiet", &quiet}, {"flood", &flood}}) {
        std::ofstream out(trace + "/" + name + std::to_string(round) + ".csv");
        out << "sent_ms,took_ms\n";
        for (std::size_t i = 0; i < phase->relay.ms.size(); ++i) out << phase->relay.sent[i] << "," << phase->relay.ms[i] << "\n";
      }
    }
    const double q = quiet.relay.Quantile(0.99);
    ratios.push_back(q > 0 ? flood.relay.Quantile(0.99) / q : 0);
    std::printf("  relayed GET p99 flood/quiet %.2fx\n", ratios.back());
    if (flood.flood_rate == 0) std::printf("wrk said:\n%s", flood.wrk.c_str());
    for (auto [all, one] : {std::pair{&quiet_all, &quiet}, {&flood_all, &flood}}) {
      all->relay.ms.insert(all->relay.ms.end(), one->relay.ms.begin(), one->relay.ms.end());
      all->relay.failed += one->relay.failed;
      all->sign_ins.completed += one->sign_ins.completed;
      all->sign_ins.refused += one->sign_ins.refused;
      all->sign_ins.failed += one->sign_ins.failed;
      all->sign_ins.ms.insert(all->sign_ins.ms.end(), one->sign_ins.ms.begin(), one->sign_ins.ms.end());
      all->flood_rate += one->flood_rate / rounds;
      all->flood_refused += one->flood_refused;
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  const Phase& quiet = quiet_all;
  const Phase& flood = flood_all;
  std::printf("all rounds (load average now %s)\n", LoadAverage().c_str());
  Print("quiet", quiet);
  Print("flood", flood);
  const double pooled_quiet = quiet.relay.Quantile(0.99);
  std::printf("relayed GET p99 flood/quiet: %.2fx (median of %d rounds; rounds %.2f-%.2f; over all rounds %.2fx); "
              "sign-ins completed during the flood: %d\n",
              ratio, rounds, ratios.front(), ratios.back(),
              pooled_quiet > 0 ? flood.relay.Quantile(0.99) / pooled_quiet : 0, flood.sign_ins.completed);

  if (!json.empty()) {
    std::ofstream out(json);
    out << "{\"quiet_p50_ms\":" << quiet.relay.Quantile(0.5) << ",\"quiet_p99_ms\":" << quiet.relay.Quantile(0.99)
        << ",\"flood_p50_ms\":" << flood.relay.Quantile(0.5) << ",\"flood_p99_ms\":" << flood.relay.Quantile(0.99)
        << ",\"p99_ratio\":" << ratio << ",\"flood_requests_per_s\":" << flood.flood_rate
        << ",\"relay_failed\":" << quiet.relay.failed + flood.relay.failed
        << ",\"quiet_sign_ins\":" << quiet.sign_ins.completed << ",\"flood_sign_ins\":" << flood.sign_ins.completed
        << ",\"sign_ins_failed\":" << quiet.sign_ins.failed + flood.sign_ins.failed << "}\n";
  }

  portal.value->Stop();
  upstream.value->Stop();
  portal_thread.join();
  upstream_thread.join();
  if (max_ratio > 0) {
    // Within the ratio, or (with --max-added-ms) within that many milliseconds of the quiet p99: on
    // a machine shared with other work a quiet p99 of a fraction of a millisecond is no yardstick.
    const double added = flood.relay.Quantile(0.99) - quiet.relay.Quantile(0.99);
    const bool ok = (ratio <= max_ratio || (max_added_ms > 0 && added <= max_added_ms)) && flood.sign_ins.completed > 0 && flood.sign_ins.failed == 0 &&
                    quiet.sign_ins.failed == 0 && flood.relay.failed == 0 && flood.flood_rate > 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  }
  return 0;
}
