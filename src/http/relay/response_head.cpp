/*
 * Reads an answer in steps that share parser_: Reset, Parse until a head is no longer interim,
 * then TakeBody over the bytes behind it, with FinishAtClose for a connection that ends.
 * WriteClientHead works from head_, whose fields point into the parsed bytes, so those must still
 * be in place.
 */
#include "http/relay/response_head.hpp"

#include <boost/asio/buffer.hpp>

#include "http/relay/connection_fields.hpp"
#include "http/text/status.hpp"

namespace tessivar::http::relay {

void ResponseHead::Reset(bool head_request) {
  parser_.reset();
  scan_ = 0;
  head_request_ = head_request;
}

HeadVerdict ResponseHead::Parse(std::string_view bytes, std::size_t& length, error_code& ec) {
  const std::size_t end = FindHeadEnd(bytes, scan_);
  if (end == std::string_view::npos) return HeadVerdict::NeedMore;
  if (end == kBareLineFeed) {
    ec = bhttp::error::bad_line_ending;
    return HeadVerdict::Malformed;
  }
  scan_ = 0;
  length = end;
  head_.Reset(bytes.data(), bytes.data() + end);
  parser_.emplace(head_);
  // An answer to HEAD may say Content-Length: 500 with no body behind it; without skip the parser
  // would wait for those 500 bytes.
  if (head_request_) parser_->skip(true);
  parser_->PutWholeHead(bytes.data(), end, ec);
  if (ec || !parser_->is_header_done()) return HeadVerdict::Malformed;
  if (head_.status == 101) return HeadVerdict::SwitchProtocols;
  if (head_.status < 200) {
    parser_.reset();  // the next head starts a new message
    return HeadVerdict::Interim;
  }
  return HeadVerdict::Final;
}

std::size_t ResponseHead::TakeBody(std::string_view bytes, error_code& ec) {
  if (parser_->is_done() || bytes.empty()) return 0;
  const std::size_t n = parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // Running out of bytes mid-body is normal: n still counts what was used, and the rest is offered
  // again once more has arrived.
  if (ec == bhttp::error::need_more) ec = {};
  return ec ? 0 : n;
}

bool ResponseHead::FinishAtClose() {
  // A body cut short of its Content-Length or its last chunk gives false here.
  if (!parser_ || !parser_->is_header_done() || parser_->is_done() || !parser_->need_eof()) return false;
  error_code ec;
  parser_->put_eof(ec);
  return !ec && parser_->is_done();
}

void ResponseHead::WriteClientHead(std::string& out, bool client_close, int client_version,
                                   std::string_view date) const {
  const bool interim = head_.status < 200 && head_.status != 101;
  out.clear();
  text::AppendStatusLine(out, head_.status, head_.reason);
  const ConnectionFields connection(head_);
  bool has_date = false;
  std::string_view upgrade;
  for (const HeadField& f : head_.fields) {
    // Noted before Drops can skip the field, since a 101 writes it again below.
    if (f.id == bhttp::field::upgrade) upgrade = f.value;
    if (connection.Drops(f)) continue;
    if (f.id == bhttp::field::set_cookie && portal_ && SetsPortalCookie(f.value, *portal_)) continue;
    has_date = has_date || f.id == bhttp::field::date;
    AppendField(out, f.name, f.value);
  }
  if (!has_date && !interim) AppendField(out, "Date", date);
  if (head_.status == 101) {
    out += "Connection: Upgrade\r\n";
    AppendField(out, "Upgrade", upgrade);
  } else if (!interim) {
    if (client_close) {
      out += "Connection: close\r\n";
    } else if (client_version == 10) {
      // HTTP/1.0 closes by default, so staying open must be said; 1.1 stays open without it.
      out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
}

}  // namespace tessivar::http::relay
