/*
 * Guards requests about a single environment by looking it up under the signed-in user's name, and
 * hands back either the record or a ready refusal.
 */
#include "web/ownership.hpp"

#include "domain/id.hpp"
#include "http/responses.hpp"
#include "support/log.hpp"

namespace tessivar::web {

std::optional<http::Response> CheckOwner(const repository::Repository& repository, std::string_view user,
                                         std::string_view id_text, domain::Environment& env) {
  if (user.empty()) {
    log::Error("missing user in context");
    return http::Status(400);
  }
  std::int64_t id = 0;
  if (!domain::ParseID(id_text, id)) {
    log::Warn("requested id value not a number", {{"user", user}, {"id", id}});
    return http::Status(400);
  }
  // User and ID are looked up together, so no record of another user is ever held here.
  auto stored = repository.GetUserEnvironment(user, id);
  if (stored.err) {
    log::Warn("denied user request for environment", {{"user", user}, {"environment", id}, {"err", stored.err.text()}});
    return http::Status(403);
  }
  // `env` is written only on success; after a refusal it still holds what the caller put there.
  env = std::move(stored.value);
  return std::nullopt;
}

}  // namespace tessivar::web
