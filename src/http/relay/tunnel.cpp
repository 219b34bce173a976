#include "http/relay/tunnel.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include <boost/asio/write.hpp>

#include "http/buffer.hpp"

namespace tessivar::http::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// A load and, at most once a second, a store: no lock and no allocation per message.
void Stamp(std::atomic<std::int64_t>* clock) {
  if (clock == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  const auto now = static_cast<std::int64_t>(ts.tv_sec);
  std::int64_t seen = clock->load(std::memory_order_relaxed);
  while (seen < now && !clock->compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

Tunnel::Tunnel(tcp::socket client, tcp::socket target, std::atomic<std::int64_t>* activity)
    : activity_(activity), client_(std::move(client)), target_(std::move(target)) {
  to_target_.from = &client_;
  to_target_.to = &target_;
  to_client_.from = &target_;
  to_client_.to = &client_;
}

void Tunnel::Start(std::string_view early_from_client, std::string_view early_from_target) {
  Begin(to_target_, early_from_client);
  Begin(to_client_, early_from_target);
}

void Tunnel::Begin(Direction& direction, std::string_view early) {
  direction.capacity = std::max(kTunnelBufferStart, early.size());
  direction.buffer = AllocateBytes(direction.capacity);
  if (early.empty()) {
    Read(direction);
    return;
  }
  std::memcpy(direction.buffer.get(), early.data(), early.size());
  Write(direction, early.size());
}

void Tunnel::Read(Direction& direction) {
  direction.from->async_read_some(asio::buffer(direction.buffer.get(), direction.capacity),
                                  [self = shared_from_this(), &direction](const error_code& ec, std::size_t n) {
                                    if (ec) return self->Ended(direction, ec);
                                    if (&direction == &self->to_target_) Stamp(self->activity_);
                                    self->Write(direction, n);
                                  });
}

void Tunnel::Write(Direction& direction, std::size_t n) {
  asio::async_write(*direction.to, asio::buffer(direction.buffer.get(), n),
                    [self = shared_from_this(), &direction, n](const error_code& ec, std::size_t) {
                      if (ec) return self->Ended(direction, ec);
                      if (n == direction.capacity && direction.capacity < kTunnelBufferMax) {
                        // A full read: data is streaming, so read in larger pieces.
                        direction.capacity = std::min(direction.capacity * 4, kTunnelBufferMax);
                        direction.buffer = AllocateBytes(direction.capacity);
                      }
                      self->Read(direction);
                    });
}

void Tunnel::Ended(Direction& direction, const error_code& ec) {
  direction.done = true;
  direction.buffer.reset();
  if (ec == asio::error::eof) {
    // One side finished sending: pass the end on and let the other direction finish.
    error_code ignored;
    direction.to->shutdown(tcp::socket::shutdown_send, ignored);
    if (to_target_.done && to_client_.done) Close();
    return;
  }
  Close();
}

void Tunnel::Close() {
  error_code ec;
  target_.close(ec);
  client_.close(ec);
}

}  // namespace tessivar::http::relay
