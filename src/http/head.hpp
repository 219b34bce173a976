#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>

#include "http/application.hpp"
#include "http/text/headers.hpp"

namespace tessivar::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

struct HeadField {
  bhttp::field id;
  std::string_view name;
  std::string_view value;
};

// A message head as parsed, without copies: every view points into the connection's read buffer
// and stays valid until those bytes are consumed. Only values joined from obsolete line folding
// (which the parser assembles elsewhere) are copied, into `folded`.
struct Head {
  bhttp::verb verb = bhttp::verb::unknown;
  std::string_view method;
  std::string_view target;
  int version = 11;
  int status = 0;
  std::string_view reason;
  std::vector<HeadField> fields;
  std::deque<std::string> folded;
  const char* begin = nullptr;  // the bytes being parsed
  const char* end = nullptr;

  void Reset(const char* first, const char* last) {
    verb = bhttp::verb::unknown;
    method = target = reason = {};
    version = 11;
    status = 0;
    fields.clear();
    if (!folded.empty()) folded.clear();
    begin = first;
    end = last;
  }
  void Add(bhttp::field id, std::string_view name, std::string_view value) {
    const auto at = reinterpret_cast<std::uintptr_t>(value.data());
    if (!value.empty() && (at < reinterpret_cast<std::uintptr_t>(begin) ||
                           at + value.size() > reinterpret_cast<std::uintptr_t>(end))) {
      value = folded.emplace_back(value);
    }
    fields.push_back({id, name, value});
  }
  std::string_view Find(bhttp::field id) const {
    for (const HeadField& f : fields) {
      if (f.id == id) return f.value;
    }
    return {};
  }
  std::string_view Find(std::string_view name) const { return text::FindField(fields, name); }
};

// Beast's HTTP/1 parser with the head kept as views (no allocation per field) and the body either
// counted (relaying forwards the raw bytes the parser consumed) or collected up to a limit.
template <bool isRequest>
class HeadParser final : public bhttp::basic_parser<isRequest> {
 public:
  explicit HeadParser(Head& head) : head_(head) {}

  void CollectBody(std::string* sink, std::size_t limit) {
    sink_ = sink;
    limit_ = limit;
  }
  bool overflow() const { return overflow_; }

  // Parses a head found whole at the front of the buffer (its first `length` bytes at `data`). The
  // body that follows may have any length (it is streamed, or bounded by CollectBody), and body
  // callbacks come as soon as its bytes do.
  void PutWholeHead(const char* data, std::size_t length, error_code& ec) {
    this->header_limit(static_cast<std::uint32_t>(length));
    this->body_limit(boost::none);
    this->eager(true);
    this->put(boost::asio::const_buffer(data, length), ec);
  }

 private:
  using bsv = boost::beast::string_view;
  static std::string_view View(bsv s) { return {s.data(), s.size()}; }

  void on_request_impl(bhttp::verb verb, bsv method, bsv target, int version, error_code&) override {
    head_.verb = verb;
    head_.method = View(method);
    head_.target = View(target);
    head_.version = version;
  }
  void on_response_impl(int status, bsv reason, int version, error_code&) override {
    head_.status = status;
    head_.reason = View(reason);
    head_.version = version;
  }
  void on_field_impl(bhttp::field id, bsv name, bsv value, error_code&) override {
    head_.Add(id, View(name), View(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(bsv body, error_code&) override {
    Collect(View(body));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code&) override {
    Collect(View(body));
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void Collect(std::string_view body) {
    if (sink_ == nullptr) return;
    const std::size_t room = limit_ - sink_->size();
    if (body.size() > room) {
      overflow_ = true;
      body = body.substr(0, room);
    }
    sink_->append(body);
  }

  Head& head_;
  std::string* sink_ = nullptr;
  std::size_t limit_ = 0;
  bool overflow_ = false;
};

// The application's view of a request head.
class HeadView final : public RequestHead {
 public:
  explicit HeadView(const Head& head, const boost::asio::ip::address* peer = nullptr) : head_(head), peer_(peer) {}
  std::string_view Method() const override { return head_.method; }
  std::string_view Target() const override { return head_.target; }
  std::string_view Header(std::string_view name) const override { return head_.Find(name); }
  void ForEachHeader(
      const std::function<void(std::string_view name, std::string_view value)>& visit) const override {
    for (const HeadField& f : head_.fields) visit(f.name, f.value);
  }
  ClientAddress Client() const override {
    ClientAddress out;
    if (peer_ == nullptr) return out;
    if (peer_->is_v4()) {
      out.bytes = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, peer_->to_v4()).to_bytes();
    } else {
      out.bytes = peer_->to_v6().to_bytes();
    }
    return out;
  }

 private:
  const Head& head_;
  const boost::asio::ip::address* peer_;
};

// FindHeadEnd's answer for a head with a line that ends in a bare LF: every line of a head ends in
// CR LF, and a head that never shows "\r\n\r\n" would otherwise be waited for until the client
// gives up.
inline constexpr std::size_t kBareLineFeed = std::string_view::npos - 1;

// Where a head ends: the offset just past the blank line, npos when it has not arrived yet, or
// kBareLineFeed. `from` lets a search resume where the previous one stopped as more bytes arrive.
inline std::size_t FindHeadEnd(std::string_view bytes, std::size_t& from) {
  std::size_t at = from;
  while (at < bytes.size()) {
    const void* found = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    if (found == nullptr) break;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (lf == 0 || bytes[lf - 1] != '\r') return kBareLineFeed;
    if (lf >= 3 && bytes[lf - 2] == '\n' && bytes[lf - 3] == '\r') return lf + 1;
    at = lf + 1;
  }
  from = bytes.size();
  return std::string_view::npos;
}

// Whether a request's framing is one every server behind the relay reads the same way: 0 when it
// is, else the status to answer. Transfer-Encoding on HTTP/1.0, which has no transfer codings, is
// 400; any transfer coding but a single "chunked" (gzip, "identity, chunked", the field twice) is
// 501, since servers disagree on where such a body ends.
inline int FramingRefusal(const Head& head) {
  int fields = 0;
  bool chunked_only = true;
  for (const HeadField& f : head.fields) {
    if (f.id != bhttp::field::transfer_encoding) continue;
    ++fields;
    std::string_view v = f.value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    chunked_only = chunked_only && text::EqualsIgnoreCase(v, "chunked");
  }
  if (fields == 0) return 0;
  if (head.version < 11) return 400;
  return fields == 1 && chunked_only ? 0 : 501;
}

}  // namespace tessivar::http
