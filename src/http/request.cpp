#include "http/application.hpp"
#include "http/header_text.hpp"

namespace tessivar::http {

std::string_view Request::Header(std::string_view name) const {
  for (const Field& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

}  // namespace tessivar::http
