/*
 * Answers header lookups by searching the request's own fields on each call.
 */
#include "http/application.hpp"
#include "http/text/headers.hpp"

namespace tessivar::http {

std::string_view Request::Header(std::string_view name) const {
  return text::FindField(headers, name);
}

}  // namespace tessivar::http
