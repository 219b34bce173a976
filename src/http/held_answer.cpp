#include "http/held_answer.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace tessivar::http {

std::shared_ptr<PendingReply> HoldAnswer(boost::asio::io_context& io, std::chrono::milliseconds pause,
                                         Response response, PendingReply::Deliver deliver) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io, pause);
  // Abandon() comes on the connection's thread, which is the timer's: the release runs right there.
  auto reply = std::make_shared<PendingReply>(std::move(deliver), [](std::function<void()> release) { release(); });
  reply->OnAbandoned([weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
    if (auto held = weak.lock()) held->cancel();
  });
  // The wait owns the timer, the reply and the answer; a cancelled wait lets go of all three.
  timer->async_wait([timer, reply, response = std::move(response)](const boost::system::error_code& ec) mutable {
    if (!ec) reply->Send(std::move(response));
  });
  return reply;
}

}  // namespace tessivar::http
