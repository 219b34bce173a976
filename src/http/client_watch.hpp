#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/pending_reply.hpp"

namespace tessivar::http {

// Watches a client's socket while its request waits for a handler's answer, on the connection's
// I/O thread. The end of the stream or a socket error means the client has gone: `gone` runs
// (the session then abandons the reply and closes). Bytes of a next request mean it is still
// there and end the watch, as does the reply being settled. A client that shuts down its sending
// side while it waits counts as gone, as it does for most proxies.
void WatchClient(boost::asio::ip::tcp::socket& socket, std::weak_ptr<PendingReply> reply,
                 std::function<void()> gone);

}  // namespace tessivar::http
