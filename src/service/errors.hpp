#pragma once

#include "support/error.hpp"

namespace tessivar::service {

// Fixed error values of the deletion request, compared by identity by the environment API.
const Error& EnvironmentNotFound();  // "could not find environment"
const Error& EnvironmentExpunged();  // "environment is expunged"

}  // namespace tessivar::service
