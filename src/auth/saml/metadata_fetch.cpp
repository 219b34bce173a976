/*
 * Fetches an identity provider's metadata from a file, http or https URL, blocking the calling
 * thread throughout. FetchIdPMetadata is the retry loop: it calls the policy's fetch function and
 * accepts a document only once CheckIdPMetadata does. FetchMetadata makes one complete fetch,
 * following redirects itself and calling fetchOnce for each hop. Each hop opens a new connection
 * and hands it to exchange, which works alike on plain and TLS streams.
 */
#include "auth/saml/metadata_fetch.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "auth/saml/service_provider.hpp"
#include "support/log.hpp"

namespace tessivar::auth::saml {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Metadata documents are small; anything beyond this is not one.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// Five redirects are followed, so one fetch makes at most six requests; a redirect in the sixth
// answer is an error.
constexpr int kMaxRedirects = 5;

// One answer of the metadata source: a body, or a redirect to follow.
struct Answer {
  std::string body;
  std::string location;  // set for a redirect
};

template <typename Stream>
Result<Answer> exchange(Stream& stream, const std::string& host, const std::string& target) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "tessivar");
  req.set(http::field::accept, "application/samlmetadata+xml, application/xml, text/xml, */*");
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return {{}, Error("Get \"" + target + "\": " + ec.message())};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Makes the read fail once the body passes the limit, instead of collecting whatever the server
  // sends.
  parser.body_limit(kMaxBody);
  http::read(stream, buffer, parser, ec);
  if (ec) return {{}, Error("reading metadata: " + ec.message())};
  auto& res = parser.get();
  const unsigned status = res.result_int();
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    Answer a;
    a.location = std::string(res[http::field::location]);
    // An empty `location` is how FetchMetadata recognises a body, so a redirect without a Location
    // header must fail here or it would pass for a document.
    if (a.location.empty()) return {{}, Error("metadata request answered " + std::to_string(status) + " without Location")};
    return {std::move(a), {}};
  }
  if (status >= 400) return {{}, Error("metadata request answered " + std::to_string(status))};
  return {Answer{std::move(res.body()), {}}, {}};
}

// A local file named by a file:// URL (no host, or "localhost").
Result<std::string> readFile(const boost::urls::url_view& u) {
  if (!u.host().empty() && u.host() != "localhost") return {{}, Error("file URL names another host: " + std::string(u.buffer()))};
  // path() undoes percent-encoding, which a file name needs; the request target in fetchOnce keeps
  // the encoded form, as a request line cannot hold raw blanks.
  const std::string path = u.path();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error("open " + path + ": " + std::strerror(errno))};
  std::string body;
  char chunk[65536];
  // The last read usually comes up short and marks the stream as failed, yet its bytes count. A
  // file of 70000 bytes gives 65536, then 4464 with the stream failed, then 0, which ends the
  // loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    body.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (body.size() > kMaxBody) return {{}, Error("metadata file " + path + " is larger than 16 MiB")};
  }
  if (in.bad()) return {{}, Error("read " + path + ": " + std::strerror(errno))};
  return {std::move(body), {}};
}

// Expects the scheme to be http or https already, as FetchMetadata checks: anything other than
// "http" takes the TLS path.
Result<Answer> fetchOnce(const boost::urls::url_view& u) {
  const std::string url(u.buffer());
  const std::string scheme = u.scheme();
  const std::string host = u.host();
  const std::string port = u.has_port() ? std::string(u.port()) : (scheme == "https" ? "443" : "80");
  std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  // The Host field names a port only when the URL does, while the connection falls back to 443 or
  // 80.
  const std::string host_field = u.has_port() ? host + ":" + port : host;

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return {{}, Error("Get \"" + url + "\": " + ec.message())};
  if (scheme == "http") {
    beast::tcp_stream stream(io);
    stream.connect(endpoints, ec);
    if (ec) return {{}, Error("Get \"" + url + "\": " + ec.message())};
    return exchange(stream, host_field, target);
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  // The server name must be set before the handshake, since a server with several certificates
  // picks one by it.
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  // Verifying the peer alone proves only that a trusted authority issued the certificate; this
  // callback also ties it to the host that was asked for.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).connect(endpoints, ec);
  // Skipped when connecting failed, so that `ec` still holds the connection error for the message
  // below.
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {{}, Error("Get \"" + url + "\": " + ec.message())};
  return exchange(stream, host_field, target);
}

}  // namespace

Result<std::string> FetchMetadata(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {{}, Error("parse \"" + url + "\": " + parsed.error().message())};
  boost::urls::url current = *parsed;
  // Files are read only when the caller's own URL names one. A redirect to a file URL meets the
  // scheme check in the loop and is refused.
  if (current.scheme() == "file") return readFile(current);
  for (int redirects = 0;; ++redirects) {
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https") return {{}, Error("unsupported protocol scheme \"" + scheme + "\"")};
    auto answer = fetchOnce(current);
    if (answer.err) return {{}, answer.err};
    if (answer.value.location.empty()) return {std::move(answer.value.body), {}};
    if (redirects == kMaxRedirects) return {{}, Error("Get \"" + url + "\": stopped after " + std::to_string(kMaxRedirects) + " redirects")};
    auto ref = boost::urls::parse_uri_reference(answer.value.location);
    if (!ref) return {{}, Error("metadata redirect to a malformed URL: " + answer.value.location)};
    boost::urls::url next = current;
    // A Location may be relative, so it is resolved against the address just asked: from "/a/b",
    // "c" leads to "/a/c".
    next.resolve(*ref);
    // Once on https, the metadata (and the key in it) never comes over plain http.
    if (scheme == "https" && next.scheme() != "https") {
      return {{}, Error("Get \"" + url + "\": refused a redirect from https to " + std::string(next.buffer()))};
    }
    current = std::move(next);
  }
}

// Returns the first document that passes the check, else the error of the last attempt. With zero
// attempts nothing is fetched and the error is "no attempt made".
Result<std::string> FetchIdPMetadata(const std::string& url, const FetchPolicy& policy) {
  Error last = Error("no attempt made");
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    Result<std::string> got = policy.fetch(url);
    // A document that arrives but fails the check counts as a failed attempt, so an error page
    // sent with status 200 is retried like a lost connection.
    if (!got.err) got.err = CheckIdPMetadata(got.value);
    if (!got.err) return got;
    last = got.err;
    // "retries" includes the attempt that just failed: with three attempts the log shows 3, 2 and
    // 1.
    log::Warn("could not reach idp to retrive metadata", {{"url", url}, {"retries", policy.attempts - attempt}});
    if (policy.sleep) {
      policy.sleep(policy.wait);
    } else {
      std::this_thread::sleep_for(policy.wait);
    }
  }
  return {{}, last};
}

}  // namespace tessivar::auth::saml
