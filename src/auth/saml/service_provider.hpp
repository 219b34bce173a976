#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/saml/keys.hpp"
#include "support/error.hpp"

// The SAML library's types stay behind this header: callers see plain records.
typedef struct _LassoServer LassoServer;
typedef struct _LassoKey LassoKey;

namespace tessivar::auth::saml {

// Where the service provider lives: every address is derived from the portal's root URL.
struct Endpoints {
  std::string entity_id;  // the metadata endpoint's URL
  std::string metadata;   // root + "saml/metadata"
  std::string acs;        // root + "saml/acs"
  std::string slo;        // root + "saml/slo"
};

// One attribute of an assertion: its FriendlyName (or Name when it has none) and its values in
// order.
struct Attribute {
  std::string key;
  std::vector<std::string> values;
};

// What a verified sign-in response says.
struct Assertion {
  std::string response_id;     // the Response's ID
  std::string assertion_id;    // the signed Assertion's ID, remembered against replays
  std::string in_response_to;  // the request it answers
  std::string name_id;
  std::vector<Attribute> attributes;
  std::vector<std::string> session_indexes;
  std::int64_t valid_until = 0;  // end of the assertion's validity, seconds since the Unix epoch
  std::string signed_by;         // which element carried the valid signature: "response", "assertion" or "both"
  bool encrypted = false;        // the assertion came encrypted for the service provider's key
};

// A sign-in request ready to send: either a redirect URL, or a URL and a message for an
// auto-submitting form.
struct AuthnRequest {
  std::string id;
  std::string redirect_url;
  std::string post_url;
  std::string post_message;  // base64 SAMLRequest
};

// The time limits on responses.
struct ResponseLimits {
  std::int64_t skew = 180;       // seconds of clock difference tolerated on validity windows
  std::int64_t max_age = 90;     // seconds between the response's issue and its receipt, at most
};

// Checks that `metadata` describes an identity provider with a single-sign-on endpoint. The
// library parses it; nothing is kept.
Error CheckIdPMetadata(const std::string& metadata);

// The SAML 2.0 service provider on the lasso library: builds signed requests, verifies responses
// and builds signed logout requests. The library's server object is shared, so every call takes
// one lock; the work under it is CPU only.
class ServiceProvider {
 public:
  static Result<std::unique_ptr<ServiceProvider>> New(Endpoints endpoints, std::shared_ptr<const KeyPair> key,
                                                      const std::string& idp_metadata, ResponseLimits limits = {});
  ~ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;

  // Puts a new identity-provider metadata document in place of the one in use, for the requests
  // that start after it returns. A document that the library cannot use changes nothing.
  Error ReplaceIdP(const std::string& idp_metadata);

  // This service provider's metadata document, as identity providers load it.
  const std::string& Metadata() const { return metadata_; }
  const Endpoints& Addresses() const { return endpoints_; }
  std::string IdPEntityID() const {
    std::lock_guard lock(mu_);
    return idp_id_;
  }

  // A signed AuthnRequest for the identity provider's single-sign-on endpoint, in the
  // HTTP-Redirect binding where the identity provider offers it, else HTTP-POST.
  Result<AuthnRequest> NewAuthnRequest(const std::string& relay_state);

  // Verifies a base64 SAMLResponse from the HTTP-POST binding: the library checks the signatures
  // against the identity provider's certificate, decrypts an encrypted assertion with the service
  // provider's key and decodes it. A valid signature of the identity provider must cover the one
  // assertion read: the Response's, the Assertion's or both; any signature that fails refuses the
  // response. The time window, the audience and the response's age are checked here explicitly.
  // `now` in seconds since the epoch.
  Result<Assertion> ConsumeResponse(const std::string& saml_response, std::int64_t now);

  // The URL of a signed LogoutRequest in the HTTP-Redirect binding for `name_id`.
  Result<std::string> LogoutRequestURL(const std::string& name_id, const std::vector<std::string>& session_indexes,
                                       const std::string& relay_state);

 private:
  ServiceProvider() = default;

  Endpoints endpoints_;
  std::shared_ptr<const KeyPair> key_;
  ResponseLimits limits_;
  std::string metadata_;
  std::string idp_id_;
  bool idp_redirect_ = true;
  mutable std::mutex mu_;
  LassoServer* server_ = nullptr;
  // The signing key, parsed once and given to the library as the key for messages to the identity
  // provider: from its server object alone the library would parse the PEM text again for every
  // request it builds, which costs twice the signature itself.
  LassoKey* signing_key_ = nullptr;
};

// The metadata document of a service provider at `endpoints` with the certificate in `cert_pem`.
std::string ServiceProviderMetadata(const Endpoints& endpoints, const std::string& cert_pem);

}  // namespace tessivar::auth::saml
