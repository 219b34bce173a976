#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "http/application.hpp"

namespace tessivar::testing {

// The reply a worker's handler answers through, kept for the test: the first answer counts, as
// the server's own does. `abandoned` holds what the handler asked to run if the client left.
class SyncReply final : public http::Reply {
 public:
  void Send(http::Response response) override {
    if (!response_) response_ = std::move(response);
  }
  void OnAbandoned(std::function<void()> abandoned) override { abandoned_ = std::move(abandoned); }

  const std::optional<http::Response>& Answer() const { return response_; }
  // The client leaves before the answer: what the handler left behind runs.
  void Abandon() {
    if (!response_ && abandoned_) std::exchange(abandoned_, nullptr)();
  }

 private:
  std::optional<http::Response> response_;
  std::function<void()> abandoned_;
};

// A request through the server's real path, as the HTTP server sends it: Route on the head, then,
// for a Handle decision, HandleLater on the request and what Route carried (a body the decision
// does not ask for never reaches the handler). The answer, or nothing when the handler has not
// answered yet (a launch waiting for room in the queue). A relay decision has no answer here.
inline std::optional<http::Response> RouteAndHandle(http::Application& app, const http::RequestHead& head,
                                                    std::string body = {}) {
  http::Decision d = app.Route(head);
  if (d.kind == http::Decision::Kind::Respond) return std::move(d.response);
  if (d.kind == http::Decision::Kind::Relay) return std::nullopt;
  http::Request request;
  request.method = head.Method();
  request.target = head.Target();
  head.ForEachHeader([&](std::string_view name, std::string_view value) {
    request.headers.push_back({std::string(name), std::string(value)});
  });
  if (d.read_body) request.body = std::move(body);
  auto reply = std::make_shared<SyncReply>();
  app.HandleLater(std::move(request), std::move(d.routed), reply);
  return reply->Answer();
}

}  // namespace tessivar::testing
