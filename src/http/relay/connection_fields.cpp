#include "http/relay/connection_fields.hpp"

#include "http/text/headers.hpp"

namespace tessivar::http::relay {

namespace {

bool IsHopByHop(bhttp::field id) {
  switch (id) {
    case bhttp::field::connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_connection:
    case bhttp::field::te:
    case bhttp::field::upgrade:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
      return true;
    default:
      return false;
  }
}

}  // namespace

ConnectionFields::ConnectionFields(const Head& head) : head_(head) {
  for (const HeadField& f : head.fields) has_connection_ = has_connection_ || f.id == bhttp::field::connection;
}

bool ConnectionFields::Drops(const HeadField& f) const {
  if (IsHopByHop(f.id)) return true;
  if (!has_connection_) return false;
  // The fields that frame the message are kept whatever Connection names: dropping them would let
  // a client make the target read the body as another request.
  if (f.id == bhttp::field::content_length || f.id == bhttp::field::transfer_encoding ||
      f.id == bhttp::field::host) {
    return false;
  }
  for (const HeadField& c : head_.fields) {
    if (c.id == bhttp::field::connection && text::HasToken(c.value, f.name)) return true;
  }
  return false;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace tessivar::http::relay
