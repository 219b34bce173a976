#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/error.hpp"

namespace tessivar::auth::saml {

// One HTTP GET of the identity provider's metadata (http or https; https verifies the server's
// certificate against the system's trust store). A transport error, a status of 400 or more or an
// unreadable body is an error.
Result<std::string> FetchMetadata(const std::string& url);

// How start-up fetches the metadata: up to `attempts` tries, each followed, when it fails, by a
// warning naming the retries left and a wait of `wait` (the last failure waits too). A fetched
// document that does not describe an identity provider counts as a failed attempt.
struct FetchPolicy {
  int attempts = 8;
  std::chrono::milliseconds wait = std::chrono::seconds(8);
  std::function<Result<std::string>(const std::string&)> fetch = FetchMetadata;
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
};
Result<std::string> FetchIdPMetadata(const std::string& url, const FetchPolicy& policy);

}  // namespace tessivar::auth::saml
