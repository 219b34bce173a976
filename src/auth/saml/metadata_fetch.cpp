#include "auth/saml/metadata_fetch.hpp"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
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

template <typename Stream>
Result<std::string> exchange(Stream& stream, const std::string& host, const std::string& target) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "tessivar");
  req.set(http::field::accept, "application/samlmetadata+xml, application/xml, text/xml, */*");
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return {{}, Error("Get \"" + target + "\": " + ec.message())};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  http::read(stream, buffer, parser, ec);
  if (ec) return {{}, Error("reading metadata: " + ec.message())};
  auto& res = parser.get();
  if (res.result_int() >= 400) return {{}, Error("metadata request answered " + std::to_string(res.result_int()))};
  return {std::move(res.body()), {}};
}

}  // namespace

Result<std::string> FetchMetadata(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {{}, Error("parse \"" + url + "\": " + parsed.error().message())};
  const boost::urls::url_view u = *parsed;
  const std::string scheme = u.scheme();
  if (scheme != "http" && scheme != "https") return {{}, Error("unsupported protocol scheme \"" + scheme + "\"")};
  const std::string host = u.host();
  const std::string port = u.has_port() ? std::string(u.port()) : (scheme == "https" ? "443" : "80");
  std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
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
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).connect(endpoints, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {{}, Error("Get \"" + url + "\": " + ec.message())};
  return exchange(stream, host_field, target);
}

Result<std::string> FetchIdPMetadata(const std::string& url, const FetchPolicy& policy) {
  Error last = Error("no attempt made");
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    Result<std::string> got = policy.fetch(url);
    if (!got.err) got.err = CheckIdPMetadata(got.value);
    if (!got.err) return got;
    last = got.err;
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
