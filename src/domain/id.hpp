#pragma once

#include <cstdint>
#include <string_view>

namespace tessivar::domain {

// Reads an environment ID written as a signed 64-bit decimal with an optional sign ("12", "+12",
// "-3"); anything else ("", "12abc", " 12", "0x1f") is refused. `value` gets what the conversion
// gave, for the log line that refuses it: the number, 0 for text that is no number, the nearest
// limit when out of range. Page paths, API paths and container labels all read IDs this way.
bool ParseID(std::string_view text, std::int64_t& value);

}  // namespace tessivar::domain
