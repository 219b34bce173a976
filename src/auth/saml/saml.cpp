/*
 * Turns SAML responses into signed "token" cookies and judges later requests by them. startSignIn
 * sends the browser to the identity provider with a sealed tracking cookie; consume verifies the
 * posted answer, matches it to that cookie, records it in replays_ and issues the token. Judge
 * goes through verifiedUser, which consults revoked_ and then tokens_ before it checks a
 * signature; Logout writes to revoked_, so a sign-out reaches other copies of the cookie. NewSAML
 * runs the start-up steps in order and leaves a refresher replacing the identity provider's data
 * in sp_ from its own thread.
 */
#include "auth/saml/saml.hpp"

#include <charconv>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/url.hpp>
#include <openssl/rand.h>

#include "http/responses.hpp"
#include "auth/cookie.hpp"
#include "auth/saml/jwt.hpp"
#include "http/text/headers.hpp"
#include "support/log.hpp"

namespace tessivar::auth::saml {
namespace {

// Serves both as the signed token's lifetime and as its cookie's Max-Age, so the two lapse
// together. kTrackingLifetime likewise sets the seal's expiry and the tracking cookie's Max-Age:
// the user has 90 seconds to come back from the identity provider.
constexpr std::chrono::seconds kTokenLifetime{3600};
constexpr std::chrono::seconds kTrackingLifetime{90};
constexpr std::string_view kTrackingPrefix = "saml_";
// A sign-in token says what it is for, so that no other token signed with the same key (now or
// in a later version) is ever taken for one.
constexpr std::string_view kUseSignIn = "sign-in";
// A sign-in response is a few KiB, tens with many attributes and an encrypted assertion; anything
// much larger is refused before its XML is parsed.
constexpr std::size_t kMaxResponseBody = 256 * 1024;
// The script that posts the sign-in request on, and its SHA-256 for the page's
// Content-Security-Policy.
constexpr std::string_view kAutoSubmit = "document.forms[0].submit()";
// Must be recomputed when kAutoSubmit changes by even one byte, or the browser refuses to run the
// script and the form is not sent on by itself.
constexpr std::string_view kAutoSubmitHash = "sha256-ePniVEkSivX/c7XWBGafqh8tSpiRrKiqYeqbG7N1TOE=";

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 42 bytes encode to 56 base64 characters with nothing left to pad. An empty string means the
// random generator failed, and startSignIn then answers 500 rather than go on with a guessable
// value.
std::string randomID() {
  unsigned char bytes[42];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return Base64URL(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Reads claims["attr"][name][0], the shape consume writes. A missing step, an unexpected type or
// an empty array gives an empty string, so callers need no checks of their own.
std::string firstValue(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* attrs = claims.if_contains("attr");
  if (!attrs || !attrs->is_object()) return {};
  const boost::json::value* values = attrs->as_object().if_contains(name);
  if (!values || !values->is_array() || values->as_array().empty()) return {};
  const boost::json::value& first = values->as_array().front();
  return first.is_string() ? std::string(first.as_string()) : std::string();
}

std::string userOf(const boost::json::object& claims) {
  std::string user = firstValue(claims, "eduPersonPrincipalName");
  return user.empty() ? firstValue(claims, "email") : user;
}

bool usedFor(const boost::json::object& claims, std::string_view use) {
  const boost::json::value* v = claims.if_contains("use");
  return v && v->is_string() && v->as_string() == use;
}

// Without a "?" find returns npos, and substr then keeps the whole target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

http::Response forbidden() {
  http::Response r = http::Status(403);
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = "Forbidden\n";
  return r;
}

http::Response serverError() {
  http::Response r = http::Status(500);
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = "Internal Server Error\n";
  return r;
}

// Whether any cookie's name in a Cookie field's value begins with "saml_": a scan, no parsing.
bool hasTrackingCookie(std::string_view v) {
  // A hit counts only where a cookie name can start: "a=1; saml_x=2" matches at offset 5, after
  // the blank, while "xsaml_y=1" does not. This is just a cheap filter; consume decides by opening
  // the seal.
  for (std::size_t at = v.find(kTrackingPrefix); at != std::string_view::npos; at = v.find(kTrackingPrefix, at + 1)) {
    if (at == 0 || v[at - 1] == ' ' || v[at - 1] == ';') return true;
  }
  return false;
}

bool hasTrackingCookie(const std::vector<http::Field>& headers) {
  for (const http::Field& f : headers) {
    if (http::text::EqualsIgnoreCase(f.name, "Cookie") && hasTrackingCookie(f.value)) return true;
  }
  return false;
}

// A remembered page must be a path on this portal: never another site.
bool localTarget(std::string_view target) {
  // Browsers read a target starting with "//" or "/\" as naming another host, so a leading slash
  // alone is not enough.
  return !target.empty() && target[0] == '/' && !target.starts_with("//") && !target.starts_with("/\\");
}

}  // namespace

// Keeps the port when the URL has one. The result is empty when the URL does not parse or names no
// host, which NewSAML warns about.
std::string DefaultLogoutHost(const std::string& idp_metadata_url) {
  auto parsed = boost::urls::parse_uri(idp_metadata_url);
  if (!parsed) return {};
  return std::string(parsed->encoded_host_and_port());
}

Result<std::unique_ptr<SAML>> SAML::Build(const std::string& root_url, std::shared_ptr<const KeyPair> key,
                                          const std::string& idp_metadata, const std::string& idp_logout_host,
                                          Clock clock) {
  auto parsed = boost::urls::parse_absolute_uri(root_url);
  if (!parsed) return {{}, Error("parse \"" + root_url + "\": " + parsed.error().message())};
  boost::urls::url root = *parsed;
  if (root.scheme() != "http" && root.scheme() != "https") {
    return {{}, Error("saml: the service URL must be http or https: " + root_url)};
  }
  std::unique_ptr<SAML> s(new SAML());
  s->clock_ = clock ? std::move(clock) : Clock(systemNow);
  // Copied, not moved: the tracking seal still reads *key on the next line, and only the call to
  // ServiceProvider::New further down takes the pointer over.
  s->key_ = key;
  s->tracking_ = std::make_unique<TrackingSeal>(*key);
  s->root_ = root_url;
  s->domain_ = root.host();
  s->secure_ = root.scheme() == "https";
  // Resolves as a browser resolves a link, so the root's final slash matters: a root path of
  // "/portal/" gives "/portal/saml/acs", whereas "/portal" gives "/saml/acs".
  auto resolve = [&](std::string_view ref) {
    boost::urls::url out = root;
    out.resolve(boost::urls::parse_relative_ref(ref).value());
    return std::string(out.buffer());
  };
  Endpoints endpoints;
  endpoints.metadata = resolve("saml/metadata");
  endpoints.entity_id = endpoints.metadata;
  endpoints.acs = resolve("saml/acs");
  endpoints.slo = resolve("saml/slo");
  // Bare paths are kept because ServeHTTP and Screen compare them with pathOf of the request
  // target; acs_path_ also becomes the tracking cookie's Path.
  s->metadata_path_ = boost::urls::parse_uri(endpoints.metadata)->path();
  s->acs_path_ = boost::urls::parse_uri(endpoints.acs)->path();
  s->idp_logout_page_ = "https://" + idp_logout_host + "/idp/profile/Logout";
  auto sp = ServiceProvider::New(endpoints, std::move(key), idp_metadata);
  if (sp.err) return {{}, sp.err};
  s->sp_ = std::move(sp.value);
  return {std::move(s), {}};
}

// Starts with ";" so that it can follow the cookie's value directly. Issuing and clearing the
// token both use it, since a browser replaces a cookie only when name, Domain and Path agree.
std::string SAML::cookieAttributes() const {
  std::string a = host_only_ ? "; Path=/; HttpOnly; SameSite=Lax" : "; Path=/; Domain=" + domain_ + "; HttpOnly; SameSite=Lax";
  if (secure_) a += "; Secure";
  return a;
}

// Used by Logout, which needs the claims and the expiry and not just the user. It asks neither
// revoked_ nor tokens_, so a token already given up still verifies here.
Result<SAML::SignIn> SAML::verifiedSignIn(std::string_view token) const {
  auto verified = VerifyRS256(token, *key_, root_, root_, now());
  if (verified.err) return {{}, verified.err};
  if (!usedFor(verified.value.claims, kUseSignIn)) return {{}, Error("token is not a sign-in")};
  SignIn in;
  in.expires = verified.value.expires;
  in.user = userOf(verified.value.claims);
  in.claims = std::move(verified.value.claims);
  return {std::move(in), {}};
}

Result<std::string> SAML::verifiedUser(std::string_view token) {
  const std::int64_t t = now();
  // Must precede the cache lookup: a token verified earlier may still sit in tokens_ after its
  // sign-out and would be accepted from there. The single reading `t` makes all the checks judge
  // the same moment.
  if (revoked_.Revoked(token, t)) return {{}, Error("token was given up at sign-out")};
  if (auto cached = tokens_.Find(token, t)) return {std::move(*cached), {}};
  auto verified = VerifyRS256(token, *key_, root_, root_, t);
  if (verified.err) return {{}, verified.err};
  if (!usedFor(verified.value.claims, kUseSignIn)) return {{}, Error("token is not a sign-in")};
  std::string user = userOf(verified.value.claims);
  // Only tokens that passed both checks are cached, together with their own expiry.
  tokens_.Put(token, {user, verified.value.expires}, t);
  return {std::move(user), {}};
}

// A missing cookie and a refused one end alike, in a SignIn verdict; the reason for a refusal goes
// to the debug log only.
Authentication::Verdict SAML::Judge(const http::RequestHead& head, Context& ctx) {
  if (std::optional<std::string> token = FirstCookie(head, "token")) {
    auto user = verifiedUser(*token);
    if (!user.err) {
      ctx.user = std::move(user.value);
      return {};
    }
    if (log::Enabled(log::Level::Debug)) log::Debug("sign-in cookie refused", {{"err", user.err.text()}});
  }
  return {Verdict::Kind::SignIn, {}};
}

http::Response SAML::StartSignIn(const http::RequestHead& head) { return startSignIn(head.Method(), head.Target()); }

// Judges by the request's head alone, so an unwanted post can be refused without its body; nullopt
// lets the request go on. consume repeats these checks because the head may not announce a length.
std::optional<http::Response> SAML::Screen(const http::RequestHead& head) {
  if (pathOf(head.Target()) != acs_path_) return std::nullopt;
  auto refuse = [](std::string_view why) {
    log::Error("sign-in response refused", {{"err", why}});
    return forbidden();
  };
  if (head.Method() != "POST") return refuse("the assertion consumer takes POST only");
  const std::string_view length = head.Header("Content-Length");
  std::uint64_t announced = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
  // An absent Content-Length passes here and is left to consume. Otherwise the whole value must be
  // a number of at most 262144: "262145" is refused for its size and "12x" because parsing stops
  // before its end.
  if (!length.empty() && (ec != std::errc() || end != length.data() + length.size() || announced > kMaxResponseBody)) {
    return refuse("the response is larger than 256 KiB");
  }
  bool tracked = false;
  head.ForEachHeader([&](std::string_view name, std::string_view value) {
    tracked = tracked || (http::text::EqualsIgnoreCase(name, "Cookie") && hasTrackingCookie(value));
  });
  if (!tracked) return refuse("the response answers no request this browser started");
  return std::nullopt;
}

// The random relay value is sent as RelayState and also ends the tracking cookie's name, so
// sign-ins started in several tabs each keep a cookie of their own.
http::Response SAML::startSignIn(std::string_view method, std::string_view target) {
  const std::string relay = randomID();
  auto request = relay.empty() ? Result<AuthnRequest>{{}, Error("no random bytes")} : sp_->NewAuthnRequest(relay);
  if (request.err) {
    log::Error("could not start the sign-in", {{"err", request.err.text()}});
    return serverError();
  }
  // The tracking cookie remembers which request is under way and the page asked for; it is sealed,
  // so a browser cannot be made to accept a response to a request it never sent.
  const std::string tracking =
      tracking_->Seal({request.value.id, std::string(localTarget(target) ? target : std::string_view("/"))},
                      now() + kTrackingLifetime.count());
  std::string cookie = std::string(kTrackingPrefix) + relay + "=" + tracking + "; Path=" + acs_path_ +
                       "; Max-Age=" + std::to_string(kTrackingLifetime.count()) + "; HttpOnly";
  // The identity provider posts the response back from its own site: over https the cookie must
  // be SameSite=None to come along (browsers require Secure for that).
  if (secure_) cookie += "; Secure; SameSite=None";

  http::Response r;
  // The service provider hands back either a URL that already carries the request or, when that is
  // empty, a message for the browser to post through a form.
  if (!request.value.redirect_url.empty()) {
    r = http::Redirect(method, 302, request.value.redirect_url);
  } else {
    r.status = 200;
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    // The page's one script is allowed by its hash, and nothing else: the portal's pages allow
    // only scripts of their own site.
    r.headers.push_back({"Content-Security-Policy", std::string("default-src 'none'; script-src '") +
                                                        std::string(kAutoSubmitHash) + "'; frame-ancestors 'none'"});
    std::string& b = r.body;
    b = "<!DOCTYPE html>\n<html><body>\n<form method=\"post\" action=\"";
    http::AppendHTMLEscaped(b, request.value.post_url);
    b += "\">\n<input type=\"hidden\" name=\"SAMLRequest\" value=\"";
    http::AppendHTMLEscaped(b, request.value.post_message);
    b += "\">\n<input type=\"hidden\" name=\"RelayState\" value=\"";
    http::AppendHTMLEscaped(b, relay);
    b += "\">\n<noscript><input type=\"submit\" value=\"Continue\"></noscript>\n</form>\n<script>";
    b += kAutoSubmit;
    b += "</script>\n</body></html>\n";
  }
  // Added after the branches because the redirect branch assigns r as a whole and would drop a
  // header set before it.
  r.headers.push_back({"Set-Cookie", std::move(cookie)});
  return r;
}

http::Response SAML::ServeHTTP(const http::Request& request) {
  const std::string_view path = pathOf(request.target);
  if (path == metadata_path_) {
    http::Response r;
    r.headers.push_back({"Content-Type", "application/samlmetadata+xml"});
    r.body = sp_->Metadata();
    return r;
  }
  if (path == acs_path_) return consume(request);
  http::Response r = http::Status(404);
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = "404 page not found\n";
  return r;
}

// The checks run from cheap to costly, and the replay cache comes after the tracking cookie has
// matched, so a response refused earlier neither uses up its assertion nor takes a slot in the
// cache.
http::Response SAML::consume(const http::Request& request) {
  auto refuse = [](std::string_view why) {
    log::Error("sign-in response refused", {{"err", why}});
    return forbidden();
  };
  if (request.method != "POST") return refuse("the assertion consumer takes POST only");
  // Cheap checks first: nothing is parsed for a browser that started no sign-in, nor for a body
  // no sign-in response needs.
  if (request.body_too_large || request.body.size() > kMaxResponseBody) {
    return refuse("the response is larger than 256 KiB");
  }
  if (!hasTrackingCookie(request.headers)) return refuse("the response answers no request this browser started");
  std::string saml_response, relay_state;
  try {
    // A form body: percent escapes and "+" for a blank.
    for (auto p : boost::urls::params_view(request.body)) {
      // The first value that is not empty wins; later fields of the same name are ignored.
      if (p.key == "SAMLResponse" && saml_response.empty()) saml_response = p.value;
      if (p.key == "RelayState" && relay_state.empty()) relay_state = p.value;
    }
  } catch (const std::exception&) {
    return refuse("the form does not parse");
  }
  if (saml_response.empty()) return refuse("no SAMLResponse in the form");

  const std::int64_t t = now();
  auto assertion = sp_->ConsumeResponse(saml_response, t);
  if (assertion.err) return refuse(assertion.err.text());

  // The response must answer a request this browser started: find the tracking cookie that
  // remembers it.
  std::string tracking_name, uri;
  for (const http::Field& f : request.headers) {
    if (!http::text::EqualsIgnoreCase(f.name, "Cookie")) continue;
    std::string_view rest = f.value;
    while (auto cookie = NextCookie(rest)) {
      if (!cookie->name.starts_with(kTrackingPrefix)) continue;
      auto tracked = tracking_->Open(cookie->value, t);
      // Several sign-ins may be under way, so a cookie that does not open or remembers another
      // request is passed over, not treated as an error.
      if (!tracked || tracked->request_id != assertion.value.in_response_to) continue;
      tracking_name = std::string(cookie->name);
      uri = localTarget(tracked->uri) ? tracked->uri : "/";
      break;
    }
    if (!tracking_name.empty()) break;
  }
  // An assertion that names no request is refused too, so a sign-in begun at the identity
  // provider's side is not accepted.
  if (assertion.value.in_response_to.empty() || tracking_name.empty()) {
    return refuse("the response answers no request this browser started");
  }
  // Keyed by the assertion, the part that is always signed: a signed assertion wrapped in a new
  // response is still the same sign-in.
  switch (replays_.Use(assertion.value.assertion_id, assertion.value.valid_until, t)) {
    case ReplayCache::Outcome::Accepted: break;
    case ReplayCache::Outcome::Replayed: return refuse("the response was used before");
    case ReplayCache::Outcome::Full: return refuse("too many sign-ins at once: the replay cache is full");
  }

  boost::json::object claims;
  claims["use"] = kUseSignIn;
  claims["sub"] = assertion.value.name_id;
  boost::json::object attrs;
  for (const Attribute& a : assertion.value.attributes) {
    // emplace_array starts a fresh array, so when an attribute key occurs twice the later values
    // replace the earlier ones.
    boost::json::array& values = attrs[a.key].emplace_array();
    for (const std::string& v : a.values) values.emplace_back(v);
  }
  claims["attr"] = std::move(attrs);
  boost::json::array sessions;
  for (const std::string& s : assertion.value.session_indexes) sessions.emplace_back(s);
  // Kept in the token so that Logout can name these sessions to the identity provider without any
  // state on the server.
  claims["SessionIndex"] = std::move(sessions);
  const std::string token = SignRS256(claims, *key_, root_, root_, t, kTokenLifetime);
  // The assertion is already recorded as used at this point, so after a failure the same response
  // cannot be posted again; the user has to start a new sign-in.
  if (token.empty()) {
    log::Error("could not sign the sign-in cookie");
    return serverError();
  }
  log::Info("signed in", {{"user", userOf(claims)},
                          {"signed", assertion.value.signed_by},
                          {"encrypted", assertion.value.encrypted ? "yes" : "no"}});

  // The remembered page is used only when a RelayState came back; its value is not compared, since
  // the sealed cookie has already tied the response to its request.
  http::Response r = http::Redirect("POST", 302, relay_state.empty() ? "/" : uri);
  r.headers.push_back({"Set-Cookie", "token=" + token + cookieAttributes() +
                                         "; Max-Age=" + std::to_string(kTokenLifetime.count())});
  // Name and Path must equal those startSignIn set, or the browser would keep the spent tracking
  // cookie.
  r.headers.push_back({"Set-Cookie", tracking_name + "=; Path=" + acs_path_ + "; Max-Age=0; HttpOnly"});
  return r;
}

http::Response SAML::Logout(const http::Request& request) {
  std::string target = idp_logout_page_;
  const std::optional<std::string> token = FirstCookie(request.headers, "token");
  SignIn in;
  if (token) {
    auto verified = verifiedSignIn(*token);
    if (!verified.err) {
      in = std::move(verified.value);
      // The cookie is cleared in this browser, but a copy of it elsewhere must stop working too.
      revoked_.Revoke(*token, in.expires, now());
    }
    // Comes after Revoke, so a request judged between the two calls already finds a verified token
    // revoked, whether cached or not.
    tokens_.Forget(*token);
  }
  // Users with eduPersonPrincipalName go to the identity provider's logout page; the others get a
  // logout request built from their "uid" and sessions. Without a valid token the claims are
  // empty, so that request is built with an empty name and no sessions.
  if (firstValue(in.claims, "eduPersonPrincipalName").empty()) {
    std::vector<std::string> sessions;
    if (const boost::json::value* s = in.claims.if_contains("SessionIndex"); s && s->is_array()) {
      for (const auto& v : s->as_array()) {
        if (v.is_string()) sessions.emplace_back(v.as_string());
      }
    }
    auto url = sp_->LogoutRequestURL(firstValue(in.claims, "uid"), sessions, "");
    if (url.err) {
      // A sign-out that cannot be built is this user's problem alone: it must not end the portal.
      log::Error("could not build the logout request", {{"err", url.err.text()}});
      return serverError();
    }
    target = std::move(url.value);
  }
  http::Response r = http::Status(302);
  r.headers.push_back({"Location", target});
  if (token) {
    r.headers.push_back({"Set-Cookie", "token=" + cookieAttributes() +
                                           "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:01 GMT"});
  }
  return r;
}

std::string SAML::UserFromContext(const Context& ctx) const {
  if (ctx.user) return *ctx.user;
  log::Error("could not retrieve user", {{"context", "null"}});
  return {};
}

void SAML::FollowMetadata(const std::string& url, const std::string& current, MetadataRefresher::Fetch fetch) {
  // The refresh thread calls ReplaceIdP through this plain pointer, so the object sp_ owns must
  // outlive refresher_ and must not be swapped for another while it runs.
  ServiceProvider* sp = sp_.get();
  refresher_ = std::make_unique<MetadataRefresher>(
      url, current, std::move(fetch), [sp](const std::string& m) { return sp->ReplaceIdP(m); }, clock_);
  // NextWait reads the current document without a lock, so it is called before Start hands that
  // document to the refresh thread.
  log::Info("following the idp metadata", {{"url", url}, {"refresh", std::to_string(refresher_->NextWait().count()) + "s"}});
  refresher_->Start();
}

// The lines after each log::Fatal use the value it guards, so this function relies on that call
// not returning.
std::unique_ptr<SAML> NewSAML(const Options& options) {
  auto key = LoadKeyPair(options.cert_file, options.key_file);
  if (key.err) log::Fatal(key.err.text());
  // Both URLs are parsed before the fetch so that a mistyped one fails at once; with the default
  // policy, eight failed attempts would first spend 64 seconds waiting.
  if (auto root = boost::urls::parse_absolute_uri(options.root_url); !root) {
    log::Fatal("parse \"" + options.root_url + "\": " + root.error().message());
  }
  if (auto idp = boost::urls::parse_absolute_uri(options.idp_metadata_url); !idp) {
    log::Fatal("parse \"" + options.idp_metadata_url + "\": " + idp.error().message());
  }
  auto metadata = FetchIdPMetadata(options.idp_metadata_url, options.fetch);
  if (metadata.err) log::Fatal(metadata.err.text());
  if (options.idp_metadata_url.starts_with("http:")) {
    // It keeps working (some identity providers publish only over http), but the key that every
    // sign-in is checked against travels unprotected.
    log::Warn("idp metadata is fetched over plain http: anyone on the path can replace the idp's key",
              {{"url", options.idp_metadata_url}});
  }
  const std::string logout_host =
      options.idp_logout_host.empty() ? DefaultLogoutHost(options.idp_metadata_url) : options.idp_logout_host;
  if (logout_host.empty()) {
    // A file URL names no host: users with eduPersonPrincipalName would be sent nowhere at sign-out.
    log::Warn("no host for the idp logout page: set saml-idp-logout", {{"url", options.idp_metadata_url}});
  }
  auto saml = SAML::Build(options.root_url, key.value, metadata.value, logout_host);
  if (saml.err) log::Fatal(saml.err.text());
  if (options.host_only_cookies) saml.value->UseHostOnlyCookies();
  // Passes the document Build has just used, so the refresher measures changes against what is in
  // force. Later fetches use the same function but not the start-up retries: a failure waits for
  // the next refresh.
  saml.value->FollowMetadata(options.idp_metadata_url, metadata.value, options.fetch.fetch);
  return std::move(saml.value);
}

}  // namespace tessivar::auth::saml
