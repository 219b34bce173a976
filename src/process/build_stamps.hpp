#pragma once

#include <string_view>

namespace tessivar::process {

// Fixed when the program is built; the revision and the time are taken again on every build. Tests
// and benchmarks see fixed values ("unknown", the epoch) instead, so that they are not relinked for
// a new stamp.
extern const std::string_view TESSIVAR_VERSION;  // "v" + the project's dotted version
extern const std::string_view TESSIVAR_REV;      // the source revision, "unknown" outside git
extern const std::string_view TESSIVAR_BUILT;    // build time, RFC 3339 with a numeric offset

}  // namespace tessivar::process
