/*
 * A live update has no reason; otherwise an empty one falls back to the stored one.
 */
#include "domain/environment.hpp"

namespace tessivar::domain {

std::string ReasonFor(const Environment& update, const Environment& stored) {
  if (update.Status.Live()) return {};
  return update.Reason.empty() ? stored.Reason : update.Reason;
}

}  // namespace tessivar::domain
