#pragma once

#include <utility>

#include "http/application.hpp"

namespace tessivar::web::detail {

// A decision to answer at once with `response`, without reading the body.
inline http::Decision Respond(http::Response response) {
  http::Decision d;
  d.kind = http::Decision::Kind::Respond;
  d.response = std::move(response);
  return d;
}

}  // namespace tessivar::web::detail
