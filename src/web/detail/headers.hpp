#pragma once

#include <functional>
#include <string_view>

#include "http/application.hpp"

namespace tessivar::web::detail {

// The first field with that name, without regard to case; "" when there is none.
inline std::string_view HeaderOf(const http::Request& request, std::string_view name) { return request.Header(name); }

// A whole request seen through the head interface, so the authentication judges requests that a
// worker thread handles the same way as the ones the I/O threads relay.
class RequestHeadView final : public http::RequestHead {
 public:
  explicit RequestHeadView(const http::Request& request) : request_(request) {}
  std::string_view Method() const override { return request_.method; }
  std::string_view Target() const override { return request_.target; }
  std::string_view Header(std::string_view name) const override { return HeaderOf(request_, name); }
  void ForEachHeader(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& field : request_.headers) visit(field.name, field.value);
  }

 private:
  const http::Request& request_;
};

}  // namespace tessivar::web::detail
