#include "auth/saml/service_provider.hpp"

// lasso includes these inside its extern "C" block, where their C++ parts do not compile: they
// come first so that their include guards keep them out of it.
#include <glib-object.h>
#include <glib.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlreader.h>
#include <xmlsec/keys.h>
#include <xmlsec/xmlenc.h>

#include <lasso/key.h>
#include <lasso/lasso.h>
#include <lasso/xml/misc_text_node.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
#include <lasso/xml/saml-2.0/saml2_attribute.h>
#include <lasso/xml/saml-2.0/saml2_attribute_statement.h>
#include <lasso/xml/saml-2.0/saml2_attribute_value.h>
#include <lasso/xml/saml-2.0/saml2_authn_statement.h>
#include <lasso/xml/saml-2.0/saml2_conditions.h>
#include <lasso/xml/saml-2.0/saml2_name_id.h>
#include <lasso/xml/saml-2.0/saml2_strings.h>
#include <lasso/xml/saml-2.0/saml2_subject.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation_data.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>
#include <lasso/xml/saml-2.0/samlp2_status_response.h>

#include <algorithm>

#include "http/responses.hpp"
#include "support/rfc3339.hpp"

namespace tessivar::auth::saml {
namespace {

// The library is initialised once per process, before the first server object.
void initLasso() {
  static const bool done = [] {
    lasso_init();
    return true;
  }();
  (void)done;
}

template <typename T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* ptr) : p(ptr) {}
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
};

struct GFreeString {
  gchar* p;
  explicit GFreeString(gchar* s) : p(s) {}
  ~GFreeString() { g_free(p); }
  GFreeString(const GFreeString&) = delete;
  GFreeString& operator=(const GFreeString&) = delete;
};

Error lassoError(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + lasso_strerror(rc));
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The base64 body of a PEM certificate, as metadata carries it.
std::string certificateBody(const std::string& pem) {
  std::string body;
  std::size_t begin = pem.find("-----BEGIN CERTIFICATE-----");
  std::size_t end = pem.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return body;
  begin = pem.find('\n', begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (pem[i] != '\n' && pem[i] != '\r') body += pem[i];
  }
  return body;
}

bool parseTime(const char* value, std::int64_t& out) {
  if (!value) return false;
  Timestamp t;
  if (!ParseRFC3339(value, t)) return false;
  out = t.seconds;
  return true;
}

// The text of an AttributeValue: its text children joined. Markup inside a value is not
// interpreted; whatever it is, it reaches the portal as text and is escaped where shown.
std::string attributeValueText(LassoNode* node) {
  std::string out;
  if (LASSO_IS_SAML2_ATTRIBUTE_VALUE(node)) {
    for (GList* i = LASSO_SAML2_ATTRIBUTE_VALUE(node)->any; i; i = i->next) {
      if (LASSO_IS_MISC_TEXT_NODE(i->data)) {
        LassoMiscTextNode* t = LASSO_MISC_TEXT_NODE(i->data);
        if (t->text_child && t->content) out += t->content;
      }
    }
  }
  return out;
}

Error checkAssertion(LassoSaml2Assertion* a, const Endpoints& endpoints, const ResponseLimits& limits,
                     std::int64_t now, Assertion& out) {
  // The library's process and accept calls leave the validity window and the audience to the
  // caller: both are checked here, with the skew the portal tolerates.
  if (!a->Conditions || !lasso_saml2_assertion_has_audience_restriction(a)) {
    return Error("assertion has no audience restriction");
  }
  if (lasso_saml2_assertion_validate_audience(a, endpoints.entity_id.c_str()) != LASSO_SAML2_ASSERTION_VALID) {
    return Error("assertion is meant for another audience");
  }
  if (lasso_saml2_assertion_validate_time_checks(a, static_cast<unsigned>(limits.skew), static_cast<time_t>(now)) !=
      LASSO_SAML2_ASSERTION_VALID) {
    return Error("assertion is expired or not yet valid");
  }
  if (lasso_saml2_assertion_allows_proxying_to(a, endpoints.entity_id.c_str()) == LASSO_SAML2_ASSERTION_INVALID) {
    return Error("assertion does not allow this audience");
  }
  std::int64_t until = 0;
  bool bounded = parseTime(a->Conditions->NotOnOrAfter, until);
  LassoSaml2SubjectConfirmationData* scd = lasso_saml2_assertion_get_subject_confirmation_data(a, FALSE);
  if (scd) {
    std::int64_t scd_until = 0;
    if (parseTime(scd->NotOnOrAfter, scd_until)) {
      if (now >= scd_until + limits.skew) return Error("subject confirmation is expired");
      until = bounded ? std::min(until, scd_until) : scd_until;
      bounded = true;
    }
    if (scd->Recipient && endpoints.acs != scd->Recipient) return Error("subject confirmation names another recipient");
    if (scd->InResponseTo && !out.in_response_to.empty() && out.in_response_to != scd->InResponseTo) {
      return Error("subject confirmation answers another request");
    }
    if (scd->InResponseTo && out.in_response_to.empty()) out.in_response_to = scd->InResponseTo;
  }
  // An assertion valid for ever could be replayed for ever: one without an end is refused.
  if (!bounded) return Error("assertion has no end of validity");
  out.valid_until = until + limits.skew;

  if (a->Subject && a->Subject->NameID) out.name_id = text(a->Subject->NameID->content);
  for (GList* s = a->AttributeStatement; s; s = s->next) {
    LassoSaml2AttributeStatement* statement = LASSO_SAML2_ATTRIBUTE_STATEMENT(s->data);
    for (GList* i = statement->Attribute; i; i = i->next) {
      if (!LASSO_IS_SAML2_ATTRIBUTE(i->data)) continue;
      LassoSaml2Attribute* attr = LASSO_SAML2_ATTRIBUTE(i->data);
      Attribute entry;
      entry.key = text(attr->FriendlyName && *attr->FriendlyName ? attr->FriendlyName : attr->Name);
      for (GList* v = attr->AttributeValue; v; v = v->next) entry.values.push_back(attributeValueText(LASSO_NODE(v->data)));
      out.attributes.push_back(std::move(entry));
    }
  }
  for (GList* s = a->AuthnStatement; s; s = s->next) {
    LassoSaml2AuthnStatement* statement = LASSO_SAML2_AUTHN_STATEMENT(s->data);
    if (statement->SessionIndex) out.session_indexes.push_back(statement->SessionIndex);
  }
  return {};
}

}  // namespace

std::string ServiceProviderMetadata(const Endpoints& endpoints, const std::string& cert_pem) {
  auto attr = [](std::string_view v) {
    std::string s;
    http::AppendHTMLEscaped(s, v);
    return s;
  };
  const std::string cert = certificateBody(cert_pem);
  std::string m;
  m += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  m += "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" entityID=\"" + attr(endpoints.entity_id) + "\">\n";
  m += "  <md:SPSSODescriptor AuthnRequestsSigned=\"true\" WantAssertionsSigned=\"true\" protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n";
  for (const char* use : {"signing", "encryption"}) {
    m += std::string("    <md:KeyDescriptor use=\"") + use + "\">\n";
    m += "      <ds:KeyInfo>\n        <ds:X509Data>\n          <ds:X509Certificate>" + cert + "</ds:X509Certificate>\n";
    m += "        </ds:X509Data>\n      </ds:KeyInfo>\n    </md:KeyDescriptor>\n";
  }
  m += "    <md:SingleLogoutService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" Location=\"" + attr(endpoints.slo) + "\" ResponseLocation=\"" + attr(endpoints.slo) + "\"/>\n";
  m += "    <md:NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:transient</md:NameIDFormat>\n";
  m += "    <md:AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" Location=\"" + attr(endpoints.acs) + "\" index=\"1\" isDefault=\"true\"/>\n";
  m += "  </md:SPSSODescriptor>\n";
  m += "</md:EntityDescriptor>\n";
  return m;
}

Error CheckIdPMetadata(const std::string& metadata) {
  initLasso();
  GObjectRef<LassoProvider> provider(
      lasso_provider_new_from_buffer(LASSO_PROVIDER_ROLE_IDP, metadata.c_str(), nullptr, nullptr));
  if (!provider.p) return Error("metadata could not be parsed as a SAML entity");
  GList* sso = lasso_provider_get_metadata_keys_for_role(provider.p, LASSO_PROVIDER_ROLE_IDP);
  bool found = false;
  for (GList* i = sso; i; i = i->next) {
    if (std::string_view(static_cast<const char*>(i->data)).starts_with("SingleSignOnService")) found = true;
  }
  g_list_free_full(sso, g_free);
  if (!found) return Error("metadata has no identity provider with a single sign-on endpoint");
  return {};
}

Result<std::unique_ptr<ServiceProvider>> ServiceProvider::New(Endpoints endpoints, std::shared_ptr<const KeyPair> key,
                                                              const std::string& idp_metadata, ResponseLimits limits) {
  initLasso();
  std::unique_ptr<ServiceProvider> sp(new ServiceProvider());
  sp->endpoints_ = std::move(endpoints);
  sp->key_ = std::move(key);
  sp->limits_ = limits;
  sp->metadata_ = ServiceProviderMetadata(sp->endpoints_, sp->key_->certificate_pem);
  const std::string& pem = sp->key_->private_key_pem;
  sp->signing_key_ = lasso_key_new_for_signature_from_memory(pem.data(), pem.size(), nullptr,
                                                             LASSO_SIGNATURE_METHOD_RSA_SHA256, nullptr);
  if (!sp->signing_key_) return {{}, Error("saml: the service provider's signing key could not be read")};
  if (Error err = sp->ReplaceIdP(idp_metadata)) return {{}, err};
  return {std::move(sp), {}};
}

Error ServiceProvider::ReplaceIdP(const std::string& idp_metadata) {
  // The library's server object holds the identity provider: a new one is built beside the one in
  // use and swapped in only when complete, so a document that fails changes nothing.
  LassoServer* server = lasso_server_new_from_buffers(metadata_.c_str(), key_->private_key_pem.c_str(), nullptr,
                                                      key_->certificate_pem.c_str());
  if (!server) return Error("saml: the service provider could not be built from its key pair");
  struct Destroy {
    LassoServer*& s;
    ~Destroy() {
      if (s) lasso_server_destroy(s);
    }
  } destroy{server};
  // Requests go out signed with RSA-SHA256: identity providers refuse SHA-1 signatures today.
  server->signature_method = LASSO_SIGNATURE_METHOD_RSA_SHA256;
  lasso_server_set_encryption_private_key(server, key_->private_key_pem.c_str());
  if (int rc = lasso_server_add_provider_from_buffer(server, LASSO_PROVIDER_ROLE_IDP, idp_metadata.c_str(), nullptr,
                                                     nullptr)) {
    return lassoError("saml: identity provider metadata", rc);
  }
  std::string idp_id;
  GList* ids = g_hash_table_get_keys(server->providers);
  if (ids) idp_id = static_cast<const char*>(ids->data);
  g_list_free(ids);
  if (idp_id.empty()) return Error("saml: the identity provider metadata names no entity");
  LassoProvider* idp = lasso_server_get_provider(server, idp_id.c_str());
  // Requests to the identity provider are signed with the key parsed once (see signing_key_).
  if (int rc = lasso_provider_set_server_signing_key(idp, signing_key_)) return lassoError("saml: signing key", rc);
  GFreeString redirect(lasso_provider_get_metadata_one_for_role(idp, LASSO_PROVIDER_ROLE_IDP,
                                                                "SingleSignOnService HTTP-Redirect"));
  std::lock_guard lock(mu_);
  std::swap(server_, server);
  idp_id_ = std::move(idp_id);
  idp_redirect_ = redirect.p != nullptr;
  return {};
}

ServiceProvider::~ServiceProvider() {
  if (server_) lasso_server_destroy(server_);
  if (signing_key_) g_object_unref(signing_key_);
}

Result<AuthnRequest> ServiceProvider::NewAuthnRequest(const std::string& relay_state) {
  std::lock_guard lock(mu_);
  GObjectRef<LassoLogin> login(lasso_login_new(server_));
  LassoProfile* profile = LASSO_PROFILE(login.p);
  const LassoHttpMethod method = idp_redirect_ ? LASSO_HTTP_METHOD_REDIRECT : LASSO_HTTP_METHOD_POST;
  if (int rc = lasso_login_init_authn_request(login.p, const_cast<char*>(idp_id_.c_str()), method)) {
    return {{}, lassoError("saml: authentication request", rc)};
  }
  LassoSamlp2AuthnRequest* request = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
  g_free(request->ProtocolBinding);
  request->ProtocolBinding = g_strdup(LASSO_SAML2_METADATA_BINDING_POST);
  g_free(request->AssertionConsumerServiceURL);
  request->AssertionConsumerServiceURL = g_strdup(endpoints_.acs.c_str());
  if (request->NameIDPolicy) {
    g_free(request->NameIDPolicy->Format);
    request->NameIDPolicy->Format = g_strdup(LASSO_SAML2_NAME_IDENTIFIER_FORMAT_TRANSIENT);
    request->NameIDPolicy->AllowCreate = TRUE;
  }
  lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORCE);
  g_free(profile->msg_relayState);
  profile->msg_relayState = g_strdup(relay_state.c_str());
  if (int rc = lasso_login_build_authn_request_msg(login.p)) return {{}, lassoError("saml: authentication request", rc)};
  AuthnRequest out;
  out.id = text(LASSO_SAMLP2_REQUEST_ABSTRACT(request)->ID);
  if (idp_redirect_) {
    out.redirect_url = text(profile->msg_url);
  } else {
    out.post_url = text(profile->msg_url);
    out.post_message = text(profile->msg_body);
  }
  if (out.id.empty() || (out.redirect_url.empty() && out.post_url.empty())) {
    return {{}, Error("saml: the authentication request came out empty")};
  }
  return {std::move(out), {}};
}

Result<Assertion> ServiceProvider::ConsumeResponse(const std::string& saml_response, std::int64_t now) {
  std::lock_guard lock(mu_);
  GObjectRef<LassoLogin> login(lasso_login_new(server_));
  LassoProfile* profile = LASSO_PROFILE(login.p);
  // Identity providers sign the Response, the Assertion or both, by their own defaults. The library
  // verifies every signature that is present (one that fails refuses the response at once) and
  // decrypts an EncryptedAssertion with the service provider's key; which element must carry a
  // valid signature is decided below, from the library's verdict on each element.
  lasso_profile_set_signature_verify_hint(profile, LASSO_PROFILE_SIGNATURE_VERIFY_HINT_MAYBE);
  if (int rc = lasso_login_process_authn_response_msg(login.p, const_cast<char*>(saml_response.c_str()))) {
    return {{}, lassoError("saml: response refused", rc)};
  }
  if (!LASSO_IS_SAMLP2_RESPONSE(profile->response)) return {{}, Error("saml: not a response")};
  LassoSamlp2Response* full = LASSO_SAMLP2_RESPONSE(profile->response);
  LassoSamlp2StatusResponse* response = LASSO_SAMLP2_STATUS_RESPONSE(profile->response);
  // One assertion, and the one read is the one whose signature is judged: a response that carries
  // a second assertion beside it is refused rather than guessed at.
  if (g_list_length(full->Assertion) != 1 || g_list_length(full->EncryptedAssertion) > 1 ||
      !LASSO_IS_SAML2_ASSERTION(full->Assertion->data)) {
    return {{}, Error("saml: response refused: it must carry exactly one assertion")};
  }
  LassoSaml2Assertion* consumed = LASSO_SAML2_ASSERTION(full->Assertion->data);
  LassoProvider* idp = lasso_server_get_provider(server_, idp_id_.c_str());
  const int response_signature = lasso_provider_verify_single_node_signature(idp, LASSO_NODE(full), "ID");
  const int assertion_signature = lasso_provider_verify_single_node_signature(idp, LASSO_NODE(consumed), "ID");
  for (int rc : {response_signature, assertion_signature}) {
    if (rc != 0 && rc != LASSO_DS_ERROR_SIGNATURE_NOT_FOUND) return {{}, lassoError("saml: response refused", rc)};
  }
  // A signed Response covers the assertion inside it; otherwise the assertion must be signed itself.
  if (response_signature != 0 && assertion_signature != 0) {
    return {{}, lassoError("saml: response refused", LASSO_DS_ERROR_SIGNATURE_NOT_FOUND)};
  }
  if (!response->Issuer || idp_id_ != text(response->Issuer->content)) {
    return {{}, Error("saml: response issued by another entity")};
  }
  if (response->Destination && endpoints_.acs != response->Destination) {
    return {{}, Error("saml: response sent to another destination")};
  }
  std::int64_t issued = 0;
  if (!parseTime(response->IssueInstant, issued)) return {{}, Error("saml: response has no issue instant")};
  // The skew widens validity windows only: a response received more than `max_age` after it was
  // issued is refused, while one issued up to `skew` ahead of this clock is taken as clock drift.
  if (now - issued > limits_.max_age || issued - now > limits_.skew) {
    return {{}, Error("saml: response is too old or from the future")};
  }
  Assertion out;
  out.response_id = text(response->ID);
  out.in_response_to = text(response->InResponseTo);
  out.signed_by = response_signature == 0 ? (assertion_signature == 0 ? "both" : "response") : "assertion";
  out.encrypted = full->EncryptedAssertion != nullptr;
  if (!consumed->Issuer || idp_id_ != text(consumed->Issuer->content)) {
    return {{}, Error("saml: assertion issued by another entity")};
  }
  if (Error err = checkAssertion(consumed, endpoints_, limits_, now, out)) return {{}, Error("saml: " + err.text())};
  out.assertion_id = text(consumed->ID);
  if (out.response_id.empty() || out.assertion_id.empty()) return {{}, Error("saml: response or assertion has no ID")};
  return {std::move(out), {}};
}

Result<std::string> ServiceProvider::LogoutRequestURL(const std::string& name_id,
                                                      const std::vector<std::string>& session_indexes,
                                                      const std::string& relay_state) {
  std::lock_guard lock(mu_);
  // The library builds logout requests from a session: one is made up from what the sign-in cookie
  // remembered (the NameID and the session indexes) instead of being kept on the server.
  GObjectRef<LassoSaml2Assertion> assertion(LASSO_SAML2_ASSERTION(lasso_saml2_assertion_new()));
  assertion.p->Subject = LASSO_SAML2_SUBJECT(lasso_saml2_subject_new());
  assertion.p->Subject->NameID = LASSO_SAML2_NAME_ID(lasso_saml2_name_id_new_with_string(const_cast<char*>(name_id.c_str())));
  for (const std::string& index : session_indexes) {
    LassoSaml2AuthnStatement* statement = LASSO_SAML2_AUTHN_STATEMENT(lasso_saml2_authn_statement_new());
    statement->SessionIndex = g_strdup(index.c_str());
    assertion.p->AuthnStatement = g_list_append(assertion.p->AuthnStatement, statement);
  }
  GObjectRef<LassoSession> session(lasso_session_new());
  if (int rc = lasso_session_add_assertion(session.p, idp_id_.c_str(), LASSO_NODE(assertion.p))) {
    return {{}, lassoError("saml: logout request", rc)};
  }
  GFreeString dump(lasso_session_dump(session.p));
  GObjectRef<LassoLogout> logout(lasso_logout_new(server_));
  LassoProfile* profile = LASSO_PROFILE(logout.p);
  if (int rc = lasso_profile_set_session_from_dump(profile, dump.p)) return {{}, lassoError("saml: logout request", rc)};
  if (int rc = lasso_logout_init_request(logout.p, const_cast<char*>(idp_id_.c_str()), LASSO_HTTP_METHOD_REDIRECT)) {
    return {{}, lassoError("saml: logout request", rc)};
  }
  lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORCE);
  // An empty relay state is left out of the query altogether: an empty parameter inside the signed
  // text is dropped by some identity providers when they rebuild it, and the signature then fails.
  if (!relay_state.empty()) {
    g_free(profile->msg_relayState);
    profile->msg_relayState = g_strdup(relay_state.c_str());
  }
  if (int rc = lasso_logout_build_request_msg(logout.p)) return {{}, lassoError("saml: logout request", rc)};
  std::string url = text(profile->msg_url);
  if (url.empty()) return {{}, Error("saml: the logout request came out empty")};
  return {std::move(url), {}};
}

}  // namespace tessivar::auth::saml
