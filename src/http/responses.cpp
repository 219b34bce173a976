#include "http/responses.hpp"

#include "http/text/status.hpp"

namespace tessivar::http {

Response Status(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Redirect(std::string_view method, int status, std::string_view location) {
  Response r;
  r.status = status;
  // A backslash would be read by browsers as a slash ("/\\evil.example" as "//evil.example", another
  // site): it is written escaped, which names the same path to this server.
  std::string escaped;
  escaped.reserve(location.size());
  for (char c : location) {
    if (c == '\\') {
      escaped += "%5C";
    } else {
      escaped += c;
    }
  }
  location = escaped;
  r.headers.push_back({"Location", escaped});
  if (method == "GET" || method == "HEAD") {
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    r.body = "<a href=\"";
    AppendHTMLEscaped(r.body, location);
    r.body.append("\">").append(text::ReasonPhrase(status)).append("</a>.\n");
  }
  return r;
}

void AppendHTMLEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '&': out.append("&amp;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace tessivar::http
