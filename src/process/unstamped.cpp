// The build stamps of every executable other than the program (tests, benchmarks): fixed, so that
// a new commit or a new build time relinks the program alone. The program links the stamped
// definitions (tessivar_build_stamps) as objects of its own; the linker then never takes this file
// out of the library, because nothing is left for it to define.
#include "process/build_stamps.hpp"

namespace tessivar::process {

const std::string_view TESSIVAR_VERSION = TESSIVAR_VERSION_TEXT;
const std::string_view TESSIVAR_REV = "unknown";
const std::string_view TESSIVAR_BUILT = "1970-01-01T00:00:00+00:00";

}  // namespace tessivar::process
