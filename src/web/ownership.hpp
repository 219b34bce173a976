#pragma once

#include <optional>
#include <string_view>

#include "domain/environment.hpp"
#include "http/application.hpp"
#include "repository/repository.hpp"

namespace tessivar::web {

// The owner check every request about one environment passes ("{id}" in its path): `user` (from
// the sign-in) must own the environment `id_text` names. On success `env` holds the stored record
// and nothing is returned; otherwise the refusal to send, logged: 400 for a missing user or an ID
// that is no number, 403 for an environment of someone else's or none at all (the two look the
// same, so IDs cannot be probed).
std::optional<http::Response> CheckOwner(const repository::Repository& repository, std::string_view user,
                                         std::string_view id_text, domain::Environment& env);

}  // namespace tessivar::web
