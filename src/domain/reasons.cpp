#include "domain/environment.hpp"

namespace tessivar::domain {

std::string ReasonFor(const Environment& update, const Environment& stored) {
  const std::string_view status = update.Status;
  if (status == StatusEnqueued || status == StatusCreating || status == StatusRunning) return {};
  return update.Reason.empty() ? stored.Reason : update.Reason;
}

}  // namespace tessivar::domain
