#pragma once

#include <strings.h>

#include <string>
#include <vector>

#include "http/application.hpp"

namespace tessivar::testing {

// A request head as the HTTP server would hand it to Route.
class FakeHead final : public http::RequestHead {
 public:
  FakeHead(std::string method, std::string target, std::vector<http::Field> headers = {})
      : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)) {}

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  std::string_view Header(std::string_view name) const override {
    for (const auto& f : headers_) {
      if (f.name.size() == name.size() && ::strncasecmp(f.name.data(), name.data(), name.size()) == 0) {
        return f.value;
      }
    }
    return {};
  }
  void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& f : headers_) visit(f.name, f.value);
  }

 private:
  std::string method_, target_;
  std::vector<http::Field> headers_;
};

// The value of the first response field with that name (exact spelling), "" if none.
inline std::string FieldOf(const http::Response& r, std::string_view name) {
  for (const auto& f : r.headers) {
    if (f.name == name) return f.value;
  }
  return {};
}

}  // namespace tessivar::testing
