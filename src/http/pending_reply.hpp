#pragma once

#include <functional>
#include <mutex>

#include "http/application.hpp"

namespace tessivar::http {

// The session's side of a Reply: whichever comes first, the handler's answer or the client's
// leaving, settles it; the other is then dropped. Both hand-offs run outside the lock, and the
// session is let go as soon as it is settled, so a handler that keeps its Reply keeps no
// connection alive.
class PendingReply final : public Reply {
 public:
  // `deliver` takes the answer, from whatever thread sends it. `run_abandoned` runs the handler's
  // release work where blocking is allowed (a worker).
  using Deliver = std::function<void(Response)>;
  using Runner = std::function<void(std::function<void()>)>;
  PendingReply(Deliver deliver, Runner run_abandoned)
      : deliver_(std::move(deliver)), run_abandoned_(std::move(run_abandoned)) {}

  void Send(Response response) override;
  void OnAbandoned(std::function<void()> abandoned) override;

  // The client went away before the answer: the handler's release work runs, a later Send is
  // dropped.
  void Abandon();
  bool Settled() const;

 private:
  enum class State { Waiting, Sent, Abandoned };
  mutable std::mutex mu_;
  State state_ = State::Waiting;
  Deliver deliver_;
  Runner run_abandoned_;
  std::function<void()> abandoned_;
};

}  // namespace tessivar::http
