#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "auth/authentication.hpp"
#include "auth/saml/keys.hpp"
#include "auth/saml/metadata_fetch.hpp"
#include "auth/saml/metadata_refresh.hpp"
#include "auth/saml/replay_cache.hpp"
#include "auth/saml/revocation_list.hpp"
#include "auth/saml/service_provider.hpp"
#include "auth/saml/token_cache.hpp"
#include "auth/saml/tracking_seal.hpp"

namespace tessivar::auth::saml {

// What NewSAML is given: the four options and the identity provider's logout host.
struct Options {
  std::string cert_file;
  std::string key_file;
  std::string idp_metadata_url;
  std::string root_url;
  // Host (and port) of the identity provider's fixed logout page; empty means the host of the
  // metadata URL.
  std::string idp_logout_host;
  FetchPolicy fetch;
  // Set the "token" cookie without a Domain attribute, so it never reaches other hosts under the
  // portal's name (environments served on origins of their own).
  bool host_only_cookies = false;
};

// The portal as a SAML 2.0 service provider. Sign-in state lives in the browser: a "token"
// cookie, a JWT signed RS256 with the service provider's key, which names the user and keeps the
// assertion's NameID, attributes and session indexes. A sign-in in progress is remembered by a
// short-lived "saml_…" cookie, sealed with an HMAC, naming the request's ID and the page asked
// for; a response is accepted only in answer to such a request, and only once.
class SAML final : public Authentication {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the Unix epoch

  // `root_url` must be an absolute http or https URL.
  static Result<std::unique_ptr<SAML>> Build(const std::string& root_url, std::shared_ptr<const KeyPair> key,
                                             const std::string& idp_metadata, const std::string& idp_logout_host,
                                             Clock clock = {});

  // Authentication
  // A "token" cookie is checked against the verified-token cache first: its RS256 signature is
  // verified once per token, not per request.
  Verdict Judge(const http::RequestHead& head, Context& ctx) override;
  http::Response StartSignIn(const http::RequestHead& head) override;
  // At the assertion consumer: anything but a POST, a body announced larger than 256 KiB, and a
  // browser without a sign-in under way are refused from the head, before the body is read.
  std::optional<http::Response> Screen(const http::RequestHead& head) override;
  http::Response Logout(const http::Request& request) override;
  http::Response ServeHTTP(const http::Request& request) override;
  std::string UserFromContext(const Context& ctx) const override;
  std::string_view Name() const override { return "SAML"; }

  ServiceProvider& Provider() { return *sp_; }
  // The "token" cookie is set and cleared without a Domain attribute (see Options).
  void UseHostOnlyCookies() { host_only_ = true; }

  // Refreshes the identity provider's metadata from `url` while the portal runs (see
  // MetadataRefresher); `current` is the document in use.
  void FollowMetadata(const std::string& url, const std::string& current, MetadataRefresher::Fetch fetch);

 private:
  SAML() = default;

  struct SignIn {
    std::string user;
    boost::json::object claims;
    std::int64_t expires = 0;
  };
  // The verified sign-in of a "token" cookie value, or the reason it is refused.
  Result<std::string> verifiedUser(std::string_view token);
  Result<SignIn> verifiedSignIn(std::string_view token) const;
  http::Response startSignIn(std::string_view method, std::string_view target);
  http::Response consume(const http::Request& request);
  std::string cookieAttributes() const;
  std::int64_t now() const { return clock_(); }

  std::unique_ptr<ServiceProvider> sp_;
  std::shared_ptr<const KeyPair> key_;
  std::unique_ptr<TrackingSeal> tracking_;
  Clock clock_;
  std::string root_;     // the root URL's text: the tokens' audience and issuer
  std::string domain_;   // the root URL's host without port
  bool secure_ = false;  // the root URL is https
  bool host_only_ = false;
  std::string metadata_path_, acs_path_;
  std::string idp_logout_page_;
  ReplayCache replays_{100000};
  TokenCache tokens_{16384};
  RevocationList revoked_{100000};
  std::unique_ptr<MetadataRefresher> refresher_;  // last: stopped before the provider it refreshes
};

// Builds the SAML authentication for start-up: loads the key pair, fetches the identity provider's
// metadata (with retries) and builds the service provider. Every failure ends the process.
std::unique_ptr<SAML> NewSAML(const Options& options);

// The logout page's host when none is given: the metadata URL's host and port.
std::string DefaultLogoutHost(const std::string& idp_metadata_url);

}  // namespace tessivar::auth::saml
