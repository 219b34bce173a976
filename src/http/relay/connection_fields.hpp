#pragma once

#include <string>
#include <string_view>

#include "http/head.hpp"

namespace tessivar::http::relay {

// Which fields of a head describe only the connection they came over and so are never passed on:
// Connection, Keep-Alive, Proxy-Connection, TE, Upgrade, Proxy-Authenticate, Proxy-Authorization,
// and the fields a Connection header names. Upgrade and Connection are written again for a
// protocol upgrade; Transfer-Encoding travels with the raw body it describes.
class ConnectionFields {
 public:
  explicit ConnectionFields(const Head& head);
  bool Drops(const HeadField& field) const;

 private:
  const Head& head_;
  bool has_connection_ = false;
};

// "name: value\r\n"
void AppendField(std::string& out, std::string_view name, std::string_view value);

}  // namespace tessivar::http::relay
