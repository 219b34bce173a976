#pragma once

#include <string>
#include <string_view>

namespace tessivar::http {

// The relay forwards a query as it came, except for parameters that cannot be parsed: a parameter
// holding a ';' or a '%' not followed by two hex digits is dropped. Returns false (and leaves `out`
// alone) in the common case where every parameter parses; otherwise `out` receives the remaining
// parameters, unchanged and in their order, joined by '&'.
bool CleanQuery(std::string_view query, std::string& out);

}  // namespace tessivar::http
