/*
 * Decides when the identity provider's metadata must be fetched again and does so on a background
 * thread. The thread sleeps for NextWait, calls RefreshOnce, then sleeps for whatever that
 * returns. RefreshOnce fetches, checks and applies a document and only then stores it in current_,
 * from which the next wait is computed. Once Start has run, current_ and fingerprints_ belong to
 * the refresh thread: mu_ serves only the interruptible sleep and guards neither.
 */
#include "auth/saml/metadata_refresh.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>

#include "auth/saml/jwt.hpp"
#include "auth/saml/service_provider.hpp"
#include "support/log.hpp"
#include "support/rfc3339.hpp"

namespace tessivar::auth::saml {
namespace {

// Owns the parsed tree, so early returns free it. `p` is null when the text does not parse, which
// users must test; XML_PARSE_NONET bars network access while parsing.
struct Doc {
  xmlDocPtr p = nullptr;
  explicit Doc(const std::string& text)
      : p(xmlReadMemory(text.data(), static_cast<int>(text.size()), "metadata.xml", nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  ~Doc() {
    if (p) xmlFreeDoc(p);
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

std::string attribute(xmlNodePtr node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string hexFingerprint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

// Adds up number-and-unit pairs from left to right: "PT1H30M" is 1 * 3600 + 30 * 60 = 5400.
// `seconds` is written only on success.
bool ParseXMLDuration(std::string_view text, std::int64_t& seconds) {
  if (text.size() < 3 || text[0] != 'P') return false;
  double total = 0;
  bool in_time = false, any = false;
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == 'T') {
      if (in_time) return false;
      in_time = true;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    if (j == i || j == text.size()) return false;
    const double value = std::strtod(std::string(text.substr(i, j - i)).c_str(), nullptr);
    const char unit = text[j];
    double scale = 0;
    // "M" is a month before the "T" and a minute after it: "P1M" is 2592000 seconds, "PT1M" is 60.
    // A unit in the wrong half leaves scale at 0 and is refused.
    if (!in_time && unit == 'Y') scale = 365 * 86400.0;
    if (!in_time && unit == 'M') scale = 30 * 86400.0;
    if (!in_time && unit == 'D') scale = 86400.0;
    if (in_time && unit == 'H') scale = 3600.0;
    if (in_time && unit == 'M') scale = 60.0;
    if (in_time && unit == 'S') scale = 1.0;
    if (scale == 0) return false;
    total += value * scale;
    any = true;
    i = j + 1;
  }
  // The bound keeps the cast below in range; the cast drops fractions, so 90.5 becomes 90.
  if (!any || !std::isfinite(total) || total > 1e12) return false;
  seconds = static_cast<std::int64_t>(total);
  return true;
}

std::chrono::seconds RefreshInterval(const std::string& metadata, std::int64_t now, std::chrono::seconds fallback,
                                     std::chrono::seconds floor) {
  Doc doc(metadata);
  xmlNodePtr root = doc.p ? xmlDocGetRootElement(doc.p) : nullptr;
  if (!root) return std::max(fallback, floor);
  // The document's own element and, for an aggregate, the first entity in it.
  xmlNodePtr first = root->children;
  while (first && first->type != XML_ELEMENT_NODE) first = first->next;
  bool asked = false;
  std::int64_t wait = 0;
  // The smallest wait found wins: a cacheDuration of 21600 seconds with a validUntil 7200 seconds
  // ahead gives 7200. A validUntil already past gives a negative wait, which the floor raises at
  // the end.
  for (xmlNodePtr n : {root, first}) {
    if (!n) continue;
    std::int64_t d = 0;
    if (ParseXMLDuration(attribute(n, "cacheDuration"), d)) {
      wait = asked ? std::min(wait, d) : d;
      asked = true;
    }
    Timestamp until;
    if (const std::string v = attribute(n, "validUntil"); !v.empty() && ParseRFC3339(v, until)) {
      const std::int64_t left = until.seconds - now;
      wait = asked ? std::min(wait, left) : left;
      asked = true;
    }
  }
  if (!asked) return std::max(fallback, floor);
  return std::max(std::chrono::seconds(wait), floor);
}

std::vector<std::string> SigningFingerprints(const std::string& metadata) {
  std::vector<std::string> out;
  Doc doc(metadata);
  if (!doc.p) return out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc.p);
  xmlXPathRegisterNs(ctx, BAD_CAST "md", BAD_CAST "urn:oasis:names:tc:SAML:2.0:metadata");
  xmlXPathRegisterNs(ctx, BAD_CAST "ds", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
  xmlXPathObjectPtr found = xmlXPathEvalExpression(
      BAD_CAST "//md:IDPSSODescriptor/md:KeyDescriptor[not(@use) or @use='signing']//ds:X509Certificate", ctx);
  if (found && found->nodesetval) {
    for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
      xmlChar* content = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
      std::string b64;
      // The base64 text may be wrapped over lines, so blanks are dropped before decoding; a
      // certificate that does not decode is left out.
      for (const xmlChar* c = content; c && *c; ++c) {
        if (!std::isspace(*c)) b64 += static_cast<char>(*c);
      }
      if (content) xmlFree(content);
      std::string der;
      if (DecodeBase64(b64, der)) out.push_back(hexFingerprint(der));
    }
  }
  if (found) xmlXPathFreeObject(found);
  xmlXPathFreeContext(ctx);
  // Sorted so that RefreshOnce can compare whole lists: the same certificates in another order are
  // no change.
  std::sort(out.begin(), out.end());
  return out;
}

MetadataRefresher::MetadataRefresher(std::string url, std::string current, Fetch fetch, Apply apply, Clock clock)
    : url_(std::move(url)),
      current_(std::move(current)),
      fingerprints_(SigningFingerprints(current_)),
      fetch_(std::move(fetch)),
      apply_(std::move(apply)),
      clock_(std::move(clock)) {}

// thread_ is the last member, so it is destroyed first and joins while the mutex and condition
// variable still exist; a refresh under way is waited for.
MetadataRefresher::~MetadataRefresher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
  }
}

std::chrono::seconds MetadataRefresher::NextWait() const { return RefreshInterval(current_, clock_()); }

std::chrono::seconds MetadataRefresher::RefreshOnce() {
  // The fetch has no time limit of its own (nor had the one at start-up): an identity provider
  // that accepts the connection and never answers must not stop every later refresh.
  auto task = std::make_shared<std::packaged_task<Result<std::string>()>>(
      [fetch = fetch_, url = url_] { return fetch(url); });
  // A future from a packaged_task does not block when destroyed, unlike one from std::async, so a
  // timeout can return at once. The task holds its own copies of the fetcher and URL and so
  // outlives this call.
  std::future<Result<std::string>> answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  Result<std::string> got{{}, Error("no answer within " + std::to_string(fetch_limit_.count()) + " ms")};
  if (answer.wait_for(fetch_limit_) == std::future_status::ready) got = answer.get();
  if (!got.err) got.err = CheckIdPMetadata(got.value);
  if (!got.err && got.value != current_) got.err = apply_(got.value);
  if (got.err) {
    log::Error("could not refresh the idp metadata; the last good copy stays in use",
               {{"url", url_}, {"err", got.err.text()}});
    return NextWait();
  }
  std::vector<std::string> fingerprints = SigningFingerprints(got.value);
  if (fingerprints != fingerprints_) {
    std::string joined;
    for (const std::string& f : fingerprints) joined += (joined.empty() ? "" : ",") + f;
    log::Warn("idp signing certificate changed", {{"url", url_}, {"sha256", joined}});
    fingerprints_ = std::move(fingerprints);
  }
  // Stored only after apply_ succeeded, or was not needed because nothing changed; a refused
  // document is therefore tried again next time.
  current_ = std::move(got.value);
  return NextWait();
}

void MetadataRefresher::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::chrono::seconds wait = NextWait();
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        // The predicate stays false so that a spurious wake-up does not cut the wait short; only
        // the elapsed time or a stop request ends it.
        if (wake_.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
      }
      wait = RefreshOnce();
    }
  });
}

}  // namespace tessivar::auth::saml
