#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace tessivar::http {

// How long a connection may take over each step before the server ends it. Zero means no bound.
struct TimeBounds {
  // From a connection's start, or from the first byte of a later request, until its head is whole.
  std::chrono::milliseconds head{std::chrono::seconds(20)};
  // How long a kept-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle{std::chrono::seconds(75)};
  // The longest pause in a request body being read or an answer being written.
  std::chrono::milliseconds progress{std::chrono::seconds(60)};
};

// Open client connections, per address and in all. Shared by every I/O thread; a connection
// takes a slot when it is accepted and gives it back when its session ends.
class ConnectionCounter {
 public:
  // `per_address` 0: no cap per address.
  explicit ConnectionCounter(std::size_t per_address) : per_address_(per_address) {}

  // Takes a slot for a connection from `peer`; false when that address already holds its cap.
  bool Acquire(const boost::asio::ip::address& peer);
  void Release(const boost::asio::ip::address& peer);

  std::size_t total() const { return total_.load(std::memory_order_relaxed); }
  std::size_t From(const boost::asio::ip::address& peer) const;

 private:
  using Key = boost::asio::ip::address_v6::bytes_type;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  static Key KeyOf(const boost::asio::ip::address& peer);

  const std::size_t per_address_;
  std::atomic<std::size_t> total_{0};
  mutable std::mutex mu_;
  std::unordered_map<Key, std::size_t, KeyHash> by_address_;
};

// A connection's slot in the counter, given back when this goes.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionCounter* counter, boost::asio::ip::address peer) : counter_(counter), peer_(peer) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : counter_(other.counter_), peer_(other.peer_) {
    other.counter_ = nullptr;
  }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { Release(); }
  void Release();
  // The client's address (unspecified for a connection that was not counted).
  const boost::asio::ip::address& Peer() const { return peer_; }

 private:
  ConnectionCounter* counter_ = nullptr;
  boost::asio::ip::address peer_;
};

// Raises the process's soft limit on open descriptors to its hard limit and gives the soft limit
// now in force.
std::uint64_t RaiseDescriptorLimit();

// How many client connections may be open at once under a descriptor limit: the rest is kept for
// what serving them needs (target connections, tunnels, files, the state file, daemon sockets).
std::size_t ConnectionCeiling(std::uint64_t descriptor_limit, std::size_t reserve);

// Gives freed heap memory back to the system (after an attack's connections are gone, the heap's
// free pages would otherwise stay resident). May take milliseconds: not for an I/O thread.
void ReturnFreeMemory();

}  // namespace tessivar::http
