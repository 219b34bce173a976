#pragma once

#include "support/error.hpp"

namespace tessivar::service {

// Fixed error values of the deletion request, compared by identity by the environment API.
const Error& EnvironmentNotFound();  // "could not find environment"
const Error& EnvironmentExpunged();  // "environment is expunged"

// The state file could not take a change, so nothing was acknowledged or started.
const Error& StateUnwritable();  // "the state file cannot be written": refused before any change
const Error& ChangeNotSaved();   // "the change could not be saved": its write failed, undone

}  // namespace tessivar::service
