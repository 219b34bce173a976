// Bytes from a connection, fed to the server's request parser and to the relay's response parser
// as the session does (head first with its size limit, then the body collected up to a limit),
// in two pieces split where the first input byte says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "check.hpp"
#include "http/head.hpp"  // the HTTP head parser

using namespace tessivar::http;

namespace {

template <bool isRequest>
void Parse(std::string_view bytes, std::size_t split) {
  Head head;
  head.Reset(bytes.data(), bytes.data() + bytes.size());
  HeadParser<isRequest> parser(head);
  parser.header_limit(8 * 1024);
  parser.body_limit(boost::none);
  parser.eager(true);
  std::string body;
  parser.CollectBody(&body, 1024);
  error_code ec;
  std::size_t used = 0;
  for (std::size_t end : {split, bytes.size()}) {
    while (used < end && !ec && !parser.is_done()) {
      const std::size_t n = parser.put(boost::asio::const_buffer(bytes.data() + used, end - used), ec);
      if (n == 0) break;
      used += n;
    }
    if (ec == boost::beast::http::error::need_more) ec = {};
    if (ec) break;
  }
  FUZZ_CHECK(used <= bytes.size());
  FUZZ_CHECK(body.size() <= 1024);
  if (parser.is_header_done()) {
    HeadView view(head);
    std::size_t fields = 0;
    view.ForEachHeader([&](std::string_view, std::string_view) { ++fields; });
    FUZZ_CHECK(fields == head.fields.size());
    (void)view.Header("host");
    (void)head.Find(boost::beast::http::field::content_length);
  }
  std::size_t from = 0;
  const std::size_t end = FindHeadEnd(bytes, from);
  FUZZ_CHECK(end == std::string_view::npos || end == kBareLineFeed || end <= bytes.size());
  if (end != std::string_view::npos && end != kBareLineFeed) {
    // A head that ends is made of CR LF lines only.
    for (std::size_t i = 0; i < end; ++i) FUZZ_CHECK(bytes[i] != '\n' || (i > 0 && bytes[i - 1] == '\r'));
  }
  FUZZ_CHECK(from <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  Parse<true>(bytes, split);
  Parse<false>(bytes, split);
  return 0;
}
