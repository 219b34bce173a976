#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "http/application.hpp"
#include "http/pending_reply.hpp"

namespace tessivar::http {

// An answer that goes out only after a pause: a tarpit for clients over a cap. An HTTP/1.1 client
// waits for each answer before it sends its next request on the connection, so a flood from one
// connection slows to one request per pause, and each held request costs a timer, not a turn of
// the I/O thread per request.
//
// Whichever comes first settles the returned reply: the pause's end hands `response` to `deliver`
// on `io`'s thread, or Abandon() (the client left), which stops the timer at once, so nothing stays
// held for a client that has gone. Both run on `io`'s one thread, the connection's own.
std::shared_ptr<PendingReply> HoldAnswer(boost::asio::io_context& io, std::chrono::milliseconds pause,
                                         Response response, PendingReply::Deliver deliver);

}  // namespace tessivar::http
