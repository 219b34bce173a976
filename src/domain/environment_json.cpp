/*
 * Converts lists of environments to JSON and back. Writing goes through RecordWriter, which
 * gathers each record in a stack buffer and escapes strings with WriteString. Reading parses one
 * JSON value, then ReadRecord fills an Environment member by member, matching names without regard
 * to ASCII case and skipping unknown ones. The first bad record fails the whole list, and its
 * error travels up through Wrap.
 */
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cstring>
#include <iterator>
#include <sstream>

#include "domain/environment.hpp"

namespace tessivar::domain {
namespace {

// Bytes that the JSON form writes as they are: printable ASCII other than the quote, the
// backslash and the three HTML-significant characters.
constexpr bool kPlain[128] = {
#define P(c) ((c) >= 0x20 && (c) != '"' && (c) != '\\' && (c) != '<' && (c) != '>' && (c) != '&')
#define R(b) P(b), P(b + 1), P(b + 2), P(b + 3), P(b + 4), P(b + 5), P(b + 6), P(b + 7)
    R(0),  R(8),  R(16), R(24), R(32), R(40), R(48), R(56),
    R(64), R(72), R(80), R(88), R(96), R(104), R(112), R(120),
#undef R
#undef P
};

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t ValidSequence(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char c = s[i];
  // The bounds test comes first, so a sequence cut off by the end of the text yields 0 rather than
  // a read past it.
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only begin overlong forms, so the range starts at C2. For example,
  // C3 A9 gives 2, while C3 followed by a quote gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[i + 1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[i + 1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[i + 1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[i + 1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The longest form of one input byte: an invalid byte becomes the six bytes of \ufffd.
constexpr std::size_t kMaxEscapeGrowth = 6;

// Writes `text` as a quoted JSON string at `p`, which has room for 2 + 6 * text.size() bytes, and
// returns the end. Runs of plain bytes are copied in one go.
char* WriteString(char* p, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  *p++ = '"';
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    while (i < n && s[i] < 0x80 && kPlain[s[i]]) ++i;
    // The run may be empty, as when two escaped bytes follow each other; the copy then moves
    // nothing.
    std::memcpy(p, s + start, i - start);
    p += i - start;
    if (i == n) break;
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const std::size_t len = ValidSequence(s, i, n);
      // U+2028 and U+2029 are valid in JSON but were line terminators in older JavaScript string
      // literals, so they are escaped although they are well-formed UTF-8.
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        std::memcpy(p, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 6;
        i += 3;
      } else if (len > 0) {
        std::memcpy(p, s + i, len);
        p += len;
        i += len;
      } else {
        // Only one byte is skipped, so the next one is examined afresh and a valid character after
        // a stray byte survives.
        std::memcpy(p, "\\ufffd", 6);
        p += 6;
        ++i;
      }
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    ++i;
  }
  *p++ = '"';
  return p;
}

// Builds the bytes of one record in a stack buffer and appends them in a few calls, instead of
// many small appends: serialising long lists is dominated by those otherwise.
class RecordWriter {
 public:
  // There is no flushing destructor: whoever uses a writer must call Flush at the end, or the
  // bytes still buffered are lost.
  explicit RecordWriter(std::string& out) : out_(out) {}

  void Raw(std::string_view bytes) {
    // Reserve can empty the buffer but not enlarge it, so a single piece must not exceed 1024
    // bytes. The fixed fragments passed here are far shorter.
    Reserve(bytes.size());
    std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  void Integer(std::int64_t v) {
    // The longest 64-bit value, the minimum, takes 20 characters with its sign, so to_chars cannot
    // run out of room.
    Reserve(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  void String(std::string_view text) {
    // The worst case decides the path, not the actual length: 170 bytes need 1022 and go through
    // the buffer, 171 need 1028 and go straight to the output.
    const std::size_t need = 2 + kMaxEscapeGrowth * text.size();
    if (need > sizeof buf_) {
      // A very long text: write it straight into the output, sized for the worst case.
      Flush();
      const std::size_t old = out_.size();
      out_.resize(old + need);
      char* end = WriteString(out_.data() + old, text);
      // Cuts off the part of the worst-case room that was not used.
      out_.resize(static_cast<std::size_t>(end - out_.data()));
      return;
    }
    Reserve(need);
    p_ = WriteString(p_, text);
  }
  void Time(const Timestamp& t) {
    // AppendRFC3339 writes directly to the output, so the buffered bytes that precede the time
    // must get there first.
    Flush();
    AppendRFC3339(out_, t);
  }
  void Flush() {
    out_.append(buf_, p_);
    p_ = buf_;
  }

 private:
  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(buf_ + sizeof buf_ - p_) < n) Flush();
  }

  std::string& out_;
  char buf_[1024];
  char* p_ = buf_;
};

// Folds ASCII letters only; bytes of other characters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error TypeError(const boost::json::value& v, std::string_view field) {
  std::string text = "cannot unmarshal ";
  text.append(KindName(v));
  text.append(" into field ");
  text.append(field);
  return Error(std::move(text));
}

Error ReadText(const boost::json::value& v, std::string_view field, std::string& out) {
  // A null leaves the field as it was, which for a new record is its default; it is not an error.
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field);
  const auto& s = v.get_string();
  out.assign(s.data(), s.size());
  return {};
}

Error ReadTime(const boost::json::value& v, std::string_view field, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field);
  std::string_view text(v.get_string().data(), v.get_string().size());
  if (!ParseRFC3339(text, out)) return Error("parsing time \"" + std::string(text) + "\" as RFC 3339 failed");
  return {};
}

Error ReadRecord(const boost::json::value& element, Environment& env) {
  if (element.is_null()) return {};
  if (!element.is_object()) return TypeError(element, "Environment");
  // Members are applied in the order they are met, so of two names differing only in case, the
  // later one wins.
  for (const auto& member : element.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const boost::json::value& v = member.value();
    if (EqualFold(key, "ID")) {
      if (v.is_null()) continue;
      if (v.is_int64()) {
        env.ID = v.get_int64();
      } else if (v.is_uint64() || v.is_double()) {
        return Error("cannot unmarshal number " + boost::json::serialize(v) +
                     " into field ID of type int64");
      } else {
        return TypeError(v, "ID");
      }
    } else if (EqualFold(key, "User")) {
      if (Error e = ReadText(v, "User", env.User)) return e;
    } else if (EqualFold(key, "Flavor")) {
      if (Error e = ReadText(v, "Flavor", env.Flavor)) return e;
    } else if (EqualFold(key, "Status")) {
      // Starts from the present status, so that a null, which leaves the text alone, converts back
      // to the same status.
      std::string text(env.Status.Text());
      if (Error e = ReadText(v, "Status", text)) return e;
      env.Status = Status::FromText(text);
    } else if (EqualFold(key, "Allocation")) {
      if (Error e = ReadText(v, "Allocation", env.Allocation)) return e;
    } else if (EqualFold(key, "Expiry")) {
      if (Error e = ReadTime(v, "Expiry", env.Expiry)) return e;
    } else if (EqualFold(key, "Reason")) {
      if (Error e = ReadText(v, "Reason", env.Reason)) return e;
    } else if (EqualFold(key, "OriginalExpiry")) {
      if (Error e = ReadTime(v, "OriginalExpiry", env.OriginalExpiry)) return e;
    }
  }
  return {};
}

Error Wrap(const std::string& why) { return Error("problem parsing environments, " + why); }

}  // namespace

Result<Environments> NewEnvironments(std::string_view text) {
  Result<Environments> result;
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value and leaves the rest unread.
  parser.write_some(text.data(), text.size(), ec);
  // No error, yet no complete value: the input ended too early. Blank input is told apart from a
  // value cut off midway.
  if (!ec && !parser.done()) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      result.err = Wrap("EOF");
      return result;
    }
    result.err = Wrap("unexpected EOF");
    return result;
  }
  if (ec) {
    result.err = Wrap(ec.message());
    return result;
  }
  boost::json::value root = parser.release();
  // A null document reads as an empty list, without an error.
  if (root.is_null()) return result;
  if (!root.is_array()) {
    result.err = Wrap(TypeError(root, "Environments").text());
    return result;
  }
  const auto& array = root.get_array();
  result.value.reserve(array.size());
  for (const auto& element : array) {
    Environment env;
    if (Error e = ReadRecord(element, env)) {
      // Drops the records already read, so a failure never hands back part of a list.
      result.value.clear();
      result.err = Wrap(e.text());
      return result;
    }
    result.value.push_back(std::move(env));
  }
  return result;
}

Result<Environments> NewEnvironments(std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return NewEnvironments(text);
}

void AppendJSON(std::string& out, const Environment& env) {
  RecordWriter w(out);
  w.Raw("{\"ID\":");
  w.Integer(env.ID);
  w.Raw(",\"User\":");
  w.String(env.User);
  w.Raw(",\"Flavor\":");
  w.String(env.Flavor);
  w.Raw(",\"Status\":");
  w.String(env.Status.Text());
  // The quotes around a time are written here and below as part of the fragments, since Time adds
  // none.
  w.Raw(",\"Expiry\":\"");
  w.Time(env.Expiry);
  w.Raw("\",\"Allocation\":");
  w.String(env.Allocation);
  // Members a record gains only in its later life; records without them keep the six members.
  if (!env.Reason.empty()) {
    w.Raw(",\"Reason\":");
    w.String(env.Reason);
  }
  if (env.OriginalExpiry != Timestamp{}) {
    w.Raw(",\"OriginalExpiry\":\"");
    w.Time(env.OriginalExpiry);
    w.Raw("\"");
  }
  w.Raw("}");
  w.Flush();
}

void AppendJSON(std::string& out, const Environments& envs) {
  out.push_back('[');
  bool first = true;
  for (const Environment& env : envs) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSON(out, env);
  }
  out.push_back(']');
}

std::string ToJSON(const Environments& envs) {
  std::string out;
  // Room for about 160 bytes a record plus the two brackets. It is only an estimate: longer
  // records make the string grow.
  out.reserve(envs.size() * 160 + 2);
  AppendJSON(out, envs);
  return out;
}

}  // namespace tessivar::domain
