#include "http/relay/upstream_pool.hpp"

#include <algorithm>

namespace tessivar::http::relay {

namespace asio = boost::asio;
using boost::system::error_code;

std::shared_ptr<Upstream> UpstreamPool::Take(std::string_view host, std::string_view port) {
  for (Target& target : targets_) {
    if (target.host != host || target.port != port || target.idle.empty()) continue;
    std::shared_ptr<Upstream> upstream = std::move(target.idle.back());
    target.idle.pop_back();
    --total_;
    upstream->idle = false;
    ++upstream->watch;
    error_code ec;
    upstream->socket.cancel(ec);  // ends the idle watch; its handler sees the changed `watch`
    return upstream;
  }
  return nullptr;
}

void UpstreamPool::Put(std::shared_ptr<Upstream> upstream) {
  Target* slot = nullptr;
  for (Target& target : targets_) {
    if (target.host == upstream->host && target.port == upstream->port) {
      slot = &target;
      break;
    }
  }
  if (slot == nullptr) {
    // Reuse the entry of a target that has no idle connection left before adding one.
    for (Target& target : targets_) {
      if (target.idle.empty()) {
        slot = &target;
        slot->host = upstream->host;
        slot->port = upstream->port;
        break;
      }
    }
  }
  if (slot == nullptr) slot = &targets_.emplace_back(Target{upstream->host, upstream->port, {}});
  if (slot->idle.size() >= kIdlePerTarget || total_ >= kIdlePerThread) {
    error_code ec;
    upstream->socket.close(ec);
    return;
  }
  upstream->idle = true;
  ++upstream->watch;
  slot->idle.push_back(upstream);
  ++total_;
  Watch(upstream);
}

void UpstreamPool::Watch(const std::shared_ptr<Upstream>& upstream) {
  const std::uint64_t watch = upstream->watch;
  upstream->socket.async_read_some(
      asio::buffer(&upstream->probe, 1), [this, upstream, watch](const error_code& ec, std::size_t) {
        if (ec == asio::error::operation_aborted && upstream->watch != watch) return;  // taken
        // The target closed the connection or sent bytes nobody asked for: it cannot be reused.
        if (upstream->idle && upstream->watch == watch) {
          Drop(upstream);
        } else {
          // Already handed out: make its exchange fail (and retry) rather than read a stray byte.
          error_code ignored;
          upstream->socket.close(ignored);
        }
      });
}

void UpstreamPool::Drop(const std::shared_ptr<Upstream>& upstream) {
  for (Target& target : targets_) {
    auto it = std::find(target.idle.begin(), target.idle.end(), upstream);
    if (it == target.idle.end()) continue;
    target.idle.erase(it);
    --total_;
    break;
  }
  upstream->idle = false;
  error_code ec;
  upstream->socket.close(ec);
}

}  // namespace tessivar::http::relay
