#include "quillmar/records/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quillmar::json {
namespace {

constexpr int kMaxDepth = 128;  // a container at this level is refused

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool run(DocValue& out, SyntaxError& err) {
    skip_ws();
    if (!value(out, 0)) return fail_out(err);
    skip_ws();
    if (pos_ < s_.size()) {
      set_error("trailing characters");
      return fail_out(err);
    }
    return true;
  }

 private:
  bool fail_out(SyntaxError& err) {
    err.reason = reason_;
    err.offset = err_pos_;
    return false;
  }
  bool set_error(const char* reason) { return set_error_at(reason, pos_); }
  bool set_error_at(const char* reason, std::size_t at) {
    reason_ = reason;
    err_pos_ = at;
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eof() const { return pos_ >= s_.size(); }

  bool value(DocValue& v, int depth) {
    if (eof()) return set_error("EOF while parsing a value");
    v.start = pos_;
    char c = s_[pos_];
    bool ok;
    switch (c) {
      case '{': ok = object(v, depth + 1); break;
      case '[': ok = array(v, depth + 1); break;
      case '"':
        v.kind = Kind::kString;
        ok = string(v.str);
        break;
      case 't': ok = ident("true", v, Kind::kBool, true); break;
      case 'f': ok = ident("false", v, Kind::kBool, false); break;
      case 'n': ok = ident("null", v, Kind::kNull, false); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(v);
        } else {
          return set_error("expected value");
        }
    }
    v.end = pos_;
    return ok;
  }

  bool ident(const char* word, DocValue& v, Kind kind, bool b) {
    std::size_t n = std::strlen(word);
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ + i >= s_.size()) {
        pos_ = s_.size();
        return set_error("EOF while parsing a value");
      }
      if (s_[pos_ + i] != word[i]) {
        pos_ += i;
        return set_error("expected ident");
      }
    }
    pos_ += n;
    v.kind = kind;
    v.boolean = b;
    return true;
  }

  bool number(DocValue& v) {
    std::size_t begin = pos_;
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    if (eof()) return set_error("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') return set_error("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return set_error("invalid number");
    }
    bool is_float = false;
    if (!eof() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (eof()) return set_error("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return set_error("invalid number");
      while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (eof()) return set_error("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return set_error("invalid number");
      while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    std::string_view lit = s_.substr(begin, pos_ - begin);
    if (!is_float) {
      if (!neg) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          v.kind = Kind::kUnsigned;
          v.u = u;
          return true;
        }
      } else {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          if (i == 0) {  // "-0" is the integer zero
            v.kind = Kind::kUnsigned;
            v.u = 0;
          } else {
            v.kind = Kind::kSigned;
            v.i = i;
          }
          return true;
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      if (std::strpbrk(std::string(lit).c_str(), "eE") != nullptr) {
        auto e = lit.find_first_of("eE");
        if (e != std::string_view::npos && e + 1 < lit.size() && lit[e + 1] == '-') {
          v.kind = Kind::kFloat;
          v.f = neg ? -0.0 : 0.0;
          return true;
        }
      }
      return set_error_at("number out of range", begin);
    }
    if (ec != std::errc() || !std::isfinite(d)) return set_error_at("number out of range", begin);
    v.kind = Kind::kFloat;
    v.f = d;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return set_error("EOF while parsing a string");
      int h = hex(s_[pos_]);
      if (h < 0) return set_error("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return true;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid UTF-8 sequence at `i`, or 0.
  std::size_t utf8_len(std::size_t i) const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char c = b(i);
    std::size_t n;
    unsigned cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (eof()) return set_error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (eof()) return set_error("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                return set_error("unexpected end of hex escape");
              }
              pos_ += 2;
              unsigned lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default:
            --pos_;
            return set_error("invalid escape");
        }
        continue;
      }
      std::size_t n = utf8_len(pos_);
      if (n == 0) return set_error("invalid unicode code point");
      out.append(s_.data() + pos_, n);
      pos_ += n;
    }
  }

  bool array(DocValue& v, int depth) {
    if (depth >= kMaxDepth) return set_error("recursion limit exceeded");
    v.kind = Kind::kArray;
    ++pos_;
    skip_ws();
    if (eof()) return set_error("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      v.elements.emplace_back();
      if (!value(v.elements.back(), depth)) return false;
      skip_ws();
      if (eof()) return set_error("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return set_error("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!eof() && s_[pos_] == ']') return set_error("trailing comma");
    }
  }

  bool object(DocValue& v, int depth) {
    if (depth >= kMaxDepth) return set_error("recursion limit exceeded");
    v.kind = Kind::kObject;
    ++pos_;
    skip_ws();
    if (eof()) return set_error("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (eof()) return set_error("EOF while parsing an object");
      if (s_[pos_] != '"') return set_error("key must be a string");
      DocValue::Key key;
      if (!string(key.text)) return false;
      key.end = pos_;
      skip_ws();
      if (eof()) return set_error("EOF while parsing an object");
      if (s_[pos_] != ':') return set_error("expected `:`");
      ++pos_;
      skip_ws();
      DocValue member;
      if (!value(member, depth)) return false;
      v.keys.push_back(std::move(key));
      v.member_values.push_back(std::move(member));
      skip_ws();
      if (eof()) return set_error("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return set_error("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (!eof() && s_[pos_] == '}') return set_error("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const char* reason_ = "";
  std::size_t err_pos_ = 0;
};

void escape_into(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII other than the quote and the backslash goes over whole.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a valid UTF-8 sequence; anything else becomes U+FFFD.
    std::size_t n = 0;
    unsigned cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    bool valid = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

}  // namespace

bool parse_document(std::string_view text, DocValue& out, SyntaxError& error) {
  Parser p(text);
  out = DocValue{};
  return p.run(out, error);
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  // `offset` is the byte the error concerns; at end of input, the last byte.
  if (offset >= text.size()) offset = text.empty() ? 0 : text.size() - 1;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

Json to_json(const DocValue& doc) {
  switch (doc.kind) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return doc.boolean;
    case Kind::kUnsigned: return doc.u;
    case Kind::kSigned: return doc.i;
    case Kind::kFloat: return doc.f;
    case Kind::kString: return doc.str;
    case Kind::kArray: {
      Json a = Json::array();
      for (const auto& e : doc.elements) a.push_back(to_json(e));
      return a;
    }
    case Kind::kObject: {
      Json o = Json::object();
      for (std::size_t k = 0; k < doc.keys.size(); ++k) o[doc.keys[k].text] = to_json(doc.member_values[k]);
      return o;
    }
  }
  return nullptr;
}

Result<Json> parse(std::string_view text) {
  DocValue doc;
  SyntaxError err;
  if (!parse_document(text, doc, err)) return Status::InvalidArgument(err.reason + position_suffix(text, err.offset));
  return to_json(doc);
}

Kind kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Kind::kNull;
    case Json::value_t::boolean: return Kind::kBool;
    case Json::value_t::number_unsigned: return Kind::kUnsigned;
    case Json::value_t::number_integer: return v.get<std::int64_t>() >= 0 ? Kind::kUnsigned : Kind::kSigned;
    case Json::value_t::number_float: return Kind::kFloat;
    case Json::value_t::string: return Kind::kString;
    case Json::value_t::array: return Kind::kArray;
    case Json::value_t::object: return Kind::kObject;
    default: return Kind::kNull;
  }
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  escape_into(out, text);
  out += '"';
}

void write_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += v.dump();
      }
      break;
    }
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_json(out, it.value());
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

std::string dump(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string describe_float(double value) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, p) : std::to_string(value);
  if (s.find('.') == std::string::npos && std::isfinite(value)) s += ".0";
  return s;
}

namespace {
std::string describe_string(const std::string& s) {
  std::string out = "string ";
  write_string(out, s);
  return out;
}
}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + describe_float(v.get<double>()) + "`";
    case Json::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

std::string describe(const DocValue& v) {
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Kind::kUnsigned: return "integer `" + std::to_string(v.u) + "`";
    case Kind::kSigned: return "integer `" + std::to_string(v.i) + "`";
    case Kind::kFloat: return "floating point `" + describe_float(v.f) + "`";
    case Kind::kString: return describe_string(v.str);
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "null";
}

}  // namespace quillmar::json
