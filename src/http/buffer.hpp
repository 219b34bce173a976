#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace tessivar::http {

// Storage is allocated without being zeroed, so pages that are never written never count in RSS.
inline std::unique_ptr<char[]> AllocateBytes(std::size_t size) { return std::unique_ptr<char[]>(new char[size]); }

// A connection's read buffer: the unread bytes lie between begin and end, reads append at end.
// Views into it stay valid until Prepare() or Grow() moves the bytes.
class ByteBuffer {
 public:
  bool Allocated() const { return data_ != nullptr; }
  void Adopt(std::unique_ptr<char[]> storage, std::size_t capacity) {
    data_ = std::move(storage);
    capacity_ = capacity;
    begin_ = end_ = 0;
  }
  // Hands the storage back; unread bytes are dropped.
  std::unique_ptr<char[]> Release() {
    capacity_ = begin_ = end_ = 0;
    return std::move(data_);
  }

  std::size_t capacity() const { return capacity_; }
  const char* data() const { return data_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  std::string_view view() const { return {data(), size()}; }
  bool Full() const { return size() == capacity_; }

  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space after the unread bytes; they move to the front first when the tail is short.
  boost::asio::mutable_buffer Prepare() {
    if (begin_ > 0 && capacity_ - end_ < capacity_ / 2) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return {data_.get() + end_, capacity_ - end_};
  }
  void Commit(std::size_t n) { end_ += n; }
  // Larger storage, unread bytes kept.
  void Grow(std::size_t capacity) {
    auto bigger = AllocateBytes(capacity);
    std::memcpy(bigger.get(), data(), size());
    end_ = size();
    begin_ = 0;
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Blocks of one size kept for reuse by one I/O thread (never shared between threads).
class BufferPool {
 public:
  BufferPool(std::size_t block_size, std::size_t keep) : block_size_(block_size), keep_(keep) {}
  std::size_t block_size() const { return block_size_; }
  std::unique_ptr<char[]> Get() {
    if (free_.empty()) return AllocateBytes(block_size_);
    auto block = std::move(free_.back());
    free_.pop_back();
    return block;
  }
  void Put(std::unique_ptr<char[]> block) {
    if (block && free_.size() < keep_) free_.push_back(std::move(block));
  }

 private:
  std::size_t block_size_;
  std::size_t keep_;
  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace tessivar::http
