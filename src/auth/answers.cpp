/*
 * Builds small, complete HTTP answers: bare statuses and redirects. Redirect takes its link text
 * from StatusText and passes the location through AppendHTMLEscaped before it enters the body.
 * Nothing here keeps state.
 */
#include "auth/answers.hpp"

namespace tessivar::auth {

http::Response Status(int status) {
  http::Response r;
  r.status = status;
  return r;
}

http::Response Redirect(std::string_view method, int status, std::string_view location) {
  http::Response r;
  r.status = status;
  // The header carries the location exactly as given; only the copy in the body is escaped, since
  // entities in the header would change the address.
  r.headers.push_back({"Location", std::string(location)});
  if (method == "GET" || method == "HEAD") {
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    r.body = "<a href=\"";
    AppendHTMLEscaped(r.body, location);
    r.body.append("\">").append(StatusText(status)).append("</a>.\n");
  }
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "";
  }
}

// Appends to what `out` already holds. Bytes other than the five special ones are copied, so UTF-8
// text passes unchanged.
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

}  // namespace tessivar::auth
