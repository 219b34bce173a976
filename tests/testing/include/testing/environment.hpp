#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "domain/environment.hpp"

namespace tessivar::testing {

// The expiry of the tests' records: 2024-03-05T06:22:26.5Z, long past, so nothing in a test's way
// treats it as a live lifetime unless the test moves it.
inline Timestamp TestExpiry() { return Timestamp{1709619746, 500000000, Timestamp::Zone::UTC, 0}; }

// An environment record for tests: the given fields and TestExpiry(). A test that needs another
// expiry (or reason, or original expiry) sets it on the copy it gets.
inline domain::Environment Env(std::int64_t id, std::string user = "anonymous", domain::Status status = domain::Status::Enqueued,
                               std::string flavor = "jupyter/scipy", std::string allocation = "small") {
  domain::Environment e;
  e.ID = id;
  e.User = std::move(user);
  e.Flavor = std::move(flavor);
  e.Status = status;
  e.Expiry = TestExpiry();
  e.Allocation = std::move(allocation);
  return e;
}

}  // namespace tessivar::testing
