#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/application.hpp"
#include "support/error.hpp"

namespace tessivar::web {

// Name and value pairs of a query string or an urlencoded form, decoded, in order.
class Values {
 public:
  void Add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  // The first value given for the name; "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t size() const { return pairs_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Reads "a=1&b=two+words&c=%2F": pairs split at "&", name and value at the first "=", "+" read as
// a blank and percent escapes decoded. Empty pieces are skipped. A malformed escape is an error.
Error ParseQuery(std::string_view text, Values& out);

// The largest form body that is read; the server's body limit is the same.
inline constexpr std::size_t MaxFormBytes = 10 * 1024 * 1024;

// A request's form. The query string is always read; the body only when the request is a POST,
// PUT or PATCH of type application/x-www-form-urlencoded (a body of any other type gives no
// fields). Errors: a malformed query or body, a malformed Content-Type, a body over MaxFormBytes.
struct Form {
  Values query;
  Values body;
};
Error ParseForm(const http::Request& request, Form& out);

// The media type of a Content-Type value, lower-cased, its parameters checked. Empty input gives
// "application/octet-stream", as for a body of unknown type.
Result<std::string> ParseMediaType(std::string_view content_type);

}  // namespace tessivar::web
