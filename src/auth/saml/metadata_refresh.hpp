#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.hpp"

namespace tessivar::auth::saml {

// An XML Schema duration ("P1D", "PT1H30M", "PT90.5S") in whole seconds; false when malformed.
// Years and months count as 365 and 30 days.
bool ParseXMLDuration(std::string_view text, std::int64_t& seconds);

// When to fetch the identity provider's metadata again: after its cacheDuration, or at its
// validUntil when that comes sooner, else after `fallback`; never sooner than `floor`, so a
// document that asks for seconds cannot make the portal hammer its identity provider.
std::chrono::seconds RefreshInterval(const std::string& metadata, std::int64_t now,
                                     std::chrono::seconds fallback = std::chrono::hours(1),
                                     std::chrono::seconds floor = std::chrono::minutes(1));

// SHA-256 fingerprints (upper-case hex pairs joined by ":") of the identity provider's signing
// certificates: those of its KeyDescriptors for signing or for any use.
std::vector<std::string> SigningFingerprints(const std::string& metadata);

// Keeps the identity provider's metadata current while the portal runs, so that a key rollover at
// the identity provider needs no restart. Each refresh fetches the document, checks it and hands
// it to `apply`; a refresh that fails keeps the last good copy and logs why. A changed signing
// certificate is logged with its fingerprint.
class MetadataRefresher {
 public:
  using Fetch = std::function<Result<std::string>(const std::string&)>;
  using Apply = std::function<Error(const std::string&)>;
  using Clock = std::function<std::int64_t()>;  // seconds since the Unix epoch

  MetadataRefresher(std::string url, std::string current, Fetch fetch, Apply apply, Clock clock);
  ~MetadataRefresher();
  MetadataRefresher(const MetadataRefresher&) = delete;
  MetadataRefresher& operator=(const MetadataRefresher&) = delete;

  // One refresh; returns the wait before the next one. A fetch that takes longer than the time
  // limit counts as failed; it is left to finish on a thread of its own.
  std::chrono::seconds RefreshOnce();
  void SetFetchTimeLimit(std::chrono::milliseconds limit) { fetch_limit_ = limit; }
  // The wait the current document asks for.
  std::chrono::seconds NextWait() const;
  // Refreshes on a thread of its own until this object is destroyed.
  void Start();

 private:
  std::string url_;
  std::string current_;
  std::vector<std::string> fingerprints_;
  Fetch fetch_;
  Apply apply_;
  Clock clock_;
  std::chrono::milliseconds fetch_limit_ = std::chrono::minutes(1);
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace tessivar::auth::saml
