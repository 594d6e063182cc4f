/*
 * Reads and writes JSON text. One recursive-descent parser, templated on a builder, yields either
 * a DocValue tree with document order and byte offsets or a nlohmann value directly; a failure
 * leaves a reason and an offset, which position_suffix turns into line and column. Writing appends
 * to a string the caller passes: write_json walks a value and sends strings and keys through the
 * escaper, which measures first and then copies plain runs between escapes. The describe functions
 * put a value into words. Parser and escaper share plain_run_end, so a change to the bytes it
 * stops at affects both directions.
 */
#include "quillmar/records/json.h"

#include <utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::json {
namespace {

// The root container is level 1, so 127 nested containers are accepted and the 128th is refused.
// This bounds the recursion of value, array and object.
constexpr int kMaxDepth = 128;  // a container at this level is refused

// The end of the run of bytes from `from` that a string can carry over as they are: none
// below 0x20, no '"' or '\\', and with `stop_at_non_ascii` none of 0x80 or above. Sixteen
// bytes are tested at once where the processor allows (note texts are long and mostly plain).
std::size_t plain_run_end(std::string_view s, std::size_t from, bool stop_at_non_ascii) {
  // `from` may equal s.size() but not exceed it: the unsigned s.size() - i below would wrap.
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // SSE2 has no unsigned byte compare, so the test is whether the larger of a byte and 0x1F is
  // still 0x1F: true for 0x0A, false for 0x20 and for 0xC3.
  const __m128i below_space = _mm_set1_epi8(0x1F), space = _mm_set1_epi8(0x20);
  for (; s.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed compare counts bytes of 0x80 and above as below the space too.
    const __m128i low =
        stop_at_non_ascii ? _mm_cmplt_epi8(v, space) : _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    const __m128i stop = _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // The lowest flagged byte is where the run ends: texts dense with quotes and line
    // breaks (indented JSON) would otherwise be scanned twice.
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // Handles the last 15 bytes at most, or the whole text without SSE2. It must stop at the same
  // bytes as the block loop, or the result would depend on the build.
  for (; i < s.size(); ++i) {
    const auto r = static_cast<unsigned char>(s[i]);
    if (r < 0x20 || r == '"' || r == '\\' || (stop_at_non_ascii && r >= 0x80)) break;
  }
  return i;
}

// What the parser builds: our document tree (document order, offsets) or a nlohmann value
// straight from the text, so that a message is parsed once.
struct DocBuild {
  using Value = DocValue;
  // `start` is the value's first byte and `end` one past its last, so the two cut out the value
  // exactly as written, without the white space around it.
  static void begin(Value& v, std::size_t at) { v.start = at; }
  static void end(Value& v, std::size_t at) { v.end = at; }
  static void null(Value& v) { v.kind = Kind::kNull; }
  static void boolean(Value& v, bool b) {
    v.kind = Kind::kBool;
    v.boolean = b;
  }
  static void unsigned_int(Value& v, std::uint64_t u) {
    v.kind = Kind::kUnsigned;
    v.u = u;
  }
  // Only negative integers arrive here; zero and above, "-0" included, go to unsigned_int.
  static void signed_int(Value& v, std::int64_t i) {
    v.kind = Kind::kSigned;
    v.i = i;
  }
  static void floating(Value& v, double f) {
    v.kind = Kind::kFloat;
    v.f = f;
  }
  // Hands out the node's own string, so the parser decodes straight into it with no copy.
  static std::string& string(Value& v) {
    v.kind = Kind::kString;
    return v.str;
  }
  static void array(Value& v) { v.kind = Kind::kArray; }
  static Value& push(Value& array) { return array.elements.emplace_back(); }
  static void object(Value& v) { v.kind = Kind::kObject; }
  // keys[k] belongs to member_values[k], so both must grow together. A repeated key is kept as a
  // second entry rather than merged.
  static void member(Value& object, std::string&& key, std::size_t key_end, Value&& value) {
    object.keys.push_back(DocValue::Key{std::move(key), key_end});
    object.member_values.push_back(std::move(value));
  }
};

struct JsonBuild {
  using Value = Json;
  // A nlohmann value has no place for offsets, so they are dropped.
  static void begin(Value&, std::size_t) {}
  static void end(Value&, std::size_t) {}
  static void null(Value& v) { v = nullptr; }
  static void boolean(Value& v, bool b) { v = b; }
  static void unsigned_int(Value& v, std::uint64_t u) { v = u; }
  static void signed_int(Value& v, std::int64_t i) { v = i; }
  static void floating(Value& v, double f) { v = f; }
  static std::string& string(Value& v) {
    // The value must be a string before get_ref is asked for one, since get_ref throws on another
    // type.
    v = std::string();
    return v.get_ref<std::string&>();
  }
  static void array(Value& v) { v = Json::array(); }
  // The reference lasts only until the array grows again; the parser finishes each element before
  // it pushes the next.
  static Value& push(Value& array) {
    auto& elements = array.get_ref<Json::array_t&>();
    return elements.emplace_back();
  }
  static void object(Value& v) { v = Json::object(); }
  static void member(Value& object, std::string&& key, std::size_t, Value&& value) {
    // A repeated key keeps the value read last.
    object.get_ref<Json::object_t&>().insert_or_assign(std::move(key), std::move(value));
  }
};

// Each reading method starts with pos_ on the first byte of its construct and on success leaves it
// just past the last. On failure it returns false with the reason and offset noted, and callers
// pass the false straight up, so the first error is the one reported. The text is only viewed and
// must outlive the parser.
template <class B>
class Parser {
 public:
  using Value = typename B::Value;
  explicit Parser(std::string_view text) : s_(text) {}

  // Accepts exactly one value with optional white space around it. On failure `out` may hold the
  // part built so far.
  bool run(Value& out, SyntaxError& err) {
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
  // The result is false so that a failing method can note the error and leave in one statement.
  bool set_error(const char* reason) { return set_error_at(reason, pos_); }
  // For faults noticed after pos_ has moved on: a number out of range is reported at its first
  // byte, not at its end.
  bool set_error_at(const char* reason, std::size_t at) {
    reason_ = reason;
    err_pos_ = at;
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eof() const { return pos_ >= s_.size(); }

  // `depth` is the level of the container around this value, 0 for the root. In "[[1]]" the outer
  // array is level 1, the inner one level 2, and the number adds no level.
  bool value(Value& v, int depth) {
    if (eof()) return set_error("EOF while parsing a value");
    B::begin(v, pos_);
    char c = s_[pos_];
    bool ok;
    switch (c) {
      case '{':
        ok = object(v, depth + 1);
        break;
      case '[':
        ok = array(v, depth + 1);
        break;
      case '"':
        ok = string(B::string(v));
        break;
      case 't':
        ok = ident("true", v, Kind::kBool, true);
        break;
      case 'f':
        ok = ident("false", v, Kind::kBool, false);
        break;
      case 'n':
        ok = ident("null", v, Kind::kNull, false);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(v);
        } else {
          return set_error("expected value");
        }
    }
    B::end(v, pos_);
    return ok;
  }

  // Checks only the letters of the word, not what follows: the text "truex" reads as true and then
  // fails in run as trailing characters. On a mismatch pos_ moves to the first wrong byte, so the
  // offset points there. `b` matters only for booleans.
  bool ident(const char* word, Value& v, Kind kind, bool b) {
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
    if (kind == Kind::kBool)
      B::boolean(v, b);
    else
      B::null(v);
    return true;
  }

  // The caller has seen a "-" or a digit at pos_. The JSON grammar is walked by hand first because
  // from_chars is laxer: it would take "01" or "1." as numbers. Only the finished literal is
  // converted.
  bool number(Value& v) {
    std::size_t begin = pos_;
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    if (eof()) return set_error("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero stands alone before the point or exponent: "0.1" and "0e1" go on, "01" is
      // refused.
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
    // Integers that fit 64 bits stay exact. One that does not fit falls through to the double
    // below: 18446744073709551615 is kept as it is, 18446744073709551616 becomes the float
    // 1.8446744073709552e19.
    if (!is_float) {
      if (!neg) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          B::unsigned_int(v, u);
          return true;
        }
      } else {
        // from_chars reads the minus sign itself, so the lowest value, -9223372036854775808, still
        // fits.
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          if (i == 0) {  // "-0" is the integer zero
            B::unsigned_int(v, 0);
          } else {
            B::signed_int(v, i);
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
          B::floating(v, neg ? -0.0 : 0.0);
          return true;
        }
      }
      return set_error_at("number out of range", begin);
    }
    if (ec != std::errc() || !std::isfinite(d)) return set_error_at("number out of range", begin);
    B::floating(v, d);
    return true;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return set_error("EOF while parsing a string");
      int h = records::hex_digit_value(s_[pos_]);
      if (h < 0) return set_error("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return true;
  }

  // The raw length up to the closing quote (escapes only shrink it): room for a long
  // string is taken once instead of growing it step by step.
  std::size_t raw_string_length() const {
    // pos_ is already past the opening quote. With no closing quote the rest of the text is the
    // answer; string() then meets the fault itself.
    for (std::size_t i = pos_;;) {
      const void* q = std::memchr(s_.data() + i, '"', s_.size() - i);
      if (q == nullptr) return s_.size() - pos_;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      // A quote is escaped when an odd number of backslashes stands before it. In a\"b" the first
      // quote has one and is skipped, the second has none and ends the string at 4 raw bytes for 3
      // decoded ones. In a\\" there are two, an escaped backslash, so that quote closes.
      std::size_t backslashes = 0;
      while (at - backslashes > pos_ && s_[at - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return at - pos_;
      i = at + 1;
    }
  }

  // Decodes a value or a key. pos_ is on the opening quote at the start and one past the closing
  // quote on success. It appends, so callers pass an empty string; on failure `out` keeps what was
  // decoded before the fault.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    // Sized once from the raw length: a text that grew step by step would leave copies of
    // its first part (a password, say) in the blocks it outgrew.
    if (const std::size_t raw = raw_string_length(); raw > out.capacity()) out.reserve(raw);
    for (;;) {
      if (eof()) return set_error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON allows these bytes in a string only as escapes, so a raw line break or tab is an
      // error.
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (eof()) return set_error("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned cp;
            if (!hex4(cp)) return false;
            // A low surrogate cannot come first: it has meaning only as the second half of a pair.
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
            // The unchecked append is enough because `cp` can be neither a surrogate nor above
            // 0x10FFFF here.
            utf8::unchecked::append(cp, std::back_inserter(out));
            break;
          }
          default:
            // pos_ has already passed the letter after the backslash; stepping back makes the
            // offset name that letter.
            --pos_;
            return set_error("invalid escape");
        }
        continue;
      }
      // This byte has passed the tests above, so the search starts one further on and the run is
      // at least one byte long, which keeps the loop moving.
      if (c < 0x80) {
        // A run of plain ASCII goes across in one piece.
        const std::size_t run = plain_run_end(s_, pos_ + 1, true);
        out.append(s_.data() + pos_, run - pos_);
        pos_ = run;
        continue;
      }
      // Zero means an invalid or cut-off sequence; pos_ stays on its first byte for the error.
      std::size_t n = records::utf8_char_length(s_, pos_);
      if (n == 0) return set_error("invalid unicode code point");
      out.append(s_.data() + pos_, n);
      pos_ += n;
    }
  }

  bool array(Value& v, int depth) {
    // Tested before the bracket is consumed, so the error points at the container that goes too
    // deep.
    if (depth >= kMaxDepth) return set_error("recursion limit exceeded");
    B::array(v);
    ++pos_;
    skip_ws();
    if (eof()) return set_error("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // `depth` is passed on unchanged, as value adds the one for a nested container. The element
      // is pushed before it is read, so a failed parse can leave a partial last element.
      if (!value(B::push(v), depth)) return false;
      skip_ws();
      if (eof()) return set_error("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return set_error("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Gives "[1,]" its own message. A text that ends after the comma goes round the loop, and
      // value reports the end.
      if (!eof() && s_[pos_] == ']') return set_error("trailing comma");
    }
  }

  bool object(Value& v, int depth) {
    if (depth >= kMaxDepth) return set_error("recursion limit exceeded");
    B::object(v);
    ++pos_;
    skip_ws();
    if (eof()) return set_error("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      // The end of the text can be met here only after a comma; the first round was checked above.
      if (eof()) return set_error("EOF while parsing an object");
      if (s_[pos_] != '"') return set_error("key must be a string");
      DocValue::Key key;
      if (!string(key.text)) return false;
      // One past the key's closing quote, before any white space or colon.
      key.end = pos_;
      skip_ws();
      if (eof()) return set_error("EOF while parsing an object");
      if (s_[pos_] != ':') return set_error("expected `:`");
      ++pos_;
      skip_ws();
      // The member is built apart and moved in once complete, so a failed parse leaves no key
      // without its value in this object.
      Value member;
      if (!value(member, depth)) return false;
      B::member(v, std::move(key.text), key.end, std::move(member));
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
  // The next unread byte, at most s_.size().
  std::size_t pos_ = 0;
  // Only the pointer is kept, so a reason must be a string literal or live as long.
  const char* reason_ = "";
  std::size_t err_pos_ = 0;
};

// What escaping adds to a byte: one for the two-character escapes, five for "\u00XX".
constexpr std::array<std::uint8_t, 256> kEscapeGrowth = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  // Must follow the loop above, since five of these are control bytes whose entry of 5 is
  // replaced: a line break becomes the two bytes "\n". Bytes of 0x80 and above stay at 0, as they
  // are written unescaped.
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[c] = 1;
  return t;
}();

// What escaping adds to the whole of `s`. Sixteen bytes at a time where the processor
// allows: the quotes, backslashes and control bytes of a block are counted at once, and
// only a block with a control byte looks its bytes up one by one.
std::size_t escape_growth(std::string_view s) {
  std::size_t grow = 0, i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F), zero = _mm_setzero_si128();
  // Sixteen byte counters of quotes and backslashes, summed before any can pass 255.
  __m128i counts = zero;
  auto fold = [&] {
    // Against zero, this sums each half's eight counters into that half's low bits, at most 8 *
    // 255 = 2040. The shift by eight bytes then brings the upper sum down to be read the same way.
    const __m128i sums = _mm_sad_epu8(counts, zero);
    grow += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
            static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    counts = zero;
  };
  for (std::size_t blocks = 0; s.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A match is all ones, so subtracting it adds one.
    counts = _mm_sub_epi8(counts, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
    // m & (m - 1) clears the lowest set bit, so each control byte is visited once: 0110 becomes
    // 0100, then 0. Quotes and backslashes are not control bytes, so none is counted twice.
    for (unsigned m = static_cast<unsigned>(low); m != 0; m &= m - 1) {
      grow += kEscapeGrowth[static_cast<unsigned char>(s[i + static_cast<std::size_t>(__builtin_ctz(m))])];
    }
    // A block adds at most one to each counter, so after 255 blocks (4080 bytes) a counter may be
    // full and one more would wrap it to 0.
    if (++blocks == 255) fold(), blocks = 0;
  }
  // Adds what was counted since the last full round.
  fold();
#endif
  for (; i < s.size(); ++i) grow += kEscapeGrowth[static_cast<unsigned char>(s[i])];
  return grow;
}

// One byte that a string cannot carry as it is: its escape, written at `o`; returns the end.
char* escape_byte(char* o, unsigned char c) {
  // Writes two or six bytes, with no bound checked here. The number must equal one plus the byte's
  // entry in kEscapeGrowth, because escape_checked_into sizes its buffer from that table.
  static const char* kHex = "0123456789abcdef";
  char second = 0;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\b':
      second = 'b';
      break;
    case '\t':
      second = 't';
      break;
    case '\n':
      second = 'n';
      break;
    case '\f':
      second = 'f';
      break;
    case '\r':
      second = 'r';
      break;
    default:
      std::memcpy(o, "\\u00", 4);
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      return o + 6;
  }
  o[0] = '\\';
  o[1] = second;
  return o + 2;
}

// Escapes `s`, checking its UTF-8 on the way (one pass over long texts instead of two);
// false, with `out` partly written, at the first byte that is not part of a valid character.
// The output is sized once from a count of the escapes: indented JSON carried as a string
// (an index file of megabytes) escapes every few bytes, and growing by pieces costs more.
bool escape_checked_into(std::string& out, std::string_view s) {
  // Plain ASCII throughout (base64 payloads, most names) goes over in one copy.
  if (plain_run_end(s, 0, true) == s.size()) {
    out.append(s);
    return true;
  }
  const std::size_t grow = escape_growth(s);
  const std::size_t mark = out.size();
  // The exact final size when `s` is valid, so nothing is trimmed afterwards: the five bytes of a,
  // a quote, é and a line break grow by two to seven. `s` must not view `out`, whose buffer may
  // move here.
  out.resize(mark + s.size() + grow);
  char* o = out.data() + mark;
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII and whole characters of two to four bytes go over together.
    std::size_t run = plain_run_end(s, i, true);
    // The run stops at each non-ASCII byte; a whole character is stepped over and the run goes on
    // behind it, so mixed text is still copied in long pieces.
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x80) {
      const std::size_t n = records::utf8_char_length(s, run);
      if (n == 0) return false;
      run = plain_run_end(s, run + n, true);
    }
    std::memcpy(o, s.data() + i, run - i);
    o += run - i;
    i = run;
    // Short of the end, the run can only have stopped at a quote, a backslash or a control byte.
    if (i < s.size()) o = escape_byte(o, static_cast<unsigned char>(s[i++]));
  }
  return true;
}

// Invalid UTF-8 is written as U+FFFD so that the output is always valid JSON.
void escape_into(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  if (escape_checked_into(out, s)) return;
  // Drops all that the failed pass added, unfilled room included, before the text is written
  // again.
  out.resize(mark);
  const bool valid = escape_checked_into(out, records::to_valid_utf8(s));
  (void)valid;  // the lossy form is valid by construction
}

}  // namespace

// Keeps member order, repeated keys and offsets, which parse does not. `out` is reset first, so a
// reused value carries nothing over. On false, `error` holds the reason and the offset, which
// position_suffix words when given the same text.
bool parse_document(std::string_view text, DocValue& out, SyntaxError& error) {
  Parser<DocBuild> p(text);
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

// Copies the tree into a nlohmann value and leaves the offsets behind.
Json to_json(const DocValue& doc) {
  switch (doc.kind) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return doc.boolean;
    case Kind::kUnsigned:
      return doc.u;
    case Kind::kSigned:
      return doc.i;
    case Kind::kFloat:
      return doc.f;
    case Kind::kString:
      return doc.str;
    case Kind::kArray: {
      Json a = Json::array();
      for (const auto& e : doc.elements) a.push_back(to_json(e));
      return a;
    }
    case Kind::kObject: {
      Json o = Json::object();
      // Assigning through the key lets the last of several equal keys win, the same outcome as
      // parsing with JsonBuild.
      for (std::size_t k = 0; k < doc.keys.size(); ++k) o[doc.keys[k].text] = to_json(doc.member_values[k]);
      return o;
    }
  }
  return nullptr;
}

Result<Json> parse(std::string_view text) {
  Json value;
  SyntaxError err;
  Parser<JsonBuild> p(text);
  if (!p.run(value, err)) return Status::InvalidArgument(err.reason + position_suffix(text, err.offset));
  return value;
}

Kind kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return Kind::kNull;
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_unsigned:
      return Kind::kUnsigned;
    case Json::value_t::number_integer:
      // nlohmann stores a C++ signed integer as number_integer even when it is not negative, while
      // the parser makes such numbers unsigned. Judging by sign gives 5 the same kind from either
      // source.
      return v.get<std::int64_t>() >= 0 ? Kind::kUnsigned : Kind::kSigned;
    case Json::value_t::number_float:
      return Kind::kFloat;
    case Json::value_t::string:
      return Kind::kString;
    case Json::value_t::array:
      return Kind::kArray;
    case Json::value_t::object:
      return Kind::kObject;
    // Types that JSON text cannot express, such as nlohmann's binary, count as null; write_json
    // and describe treat them alike.
    default:
      return Kind::kNull;
  }
}

// Adds the quotes and escapes only what JSON requires: "/" and valid non-ASCII characters go out
// as they are.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  escape_into(out, text);
  out += '"';
}

// Appends the compact form, with no white space, members in the order the object iterates them.
void write_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no text for NaN or the infinities, so they are written as null and read back as
      // null.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        // nlohmann prints a whole double with ".0", so 1.0 reads back as a float and not as an
        // integer.
        out += v.dump();
      }
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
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
    default:
      out += "null";
      break;
  }
}

std::string dump(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string describe_float(double value) {
  // Fixed notation can run long: the largest double has 309 digits and 5e-324 takes 326
  // characters.
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, p) : std::to_string(value);
  // Keeps a whole float apart from an integer: 3 becomes "3.0", and 1e21 is written out with all
  // its zeros and ".0". "inf" and "nan" stay bare.
  if (s.find('.') == std::string::npos && std::isfinite(value)) s += ".0";
  return s;
}

namespace {
// Quotes and escapes the text, so a line break in it shows as "\n". The whole string is included,
// however long.
std::string describe_string(const std::string& s) {
  std::string out = "string ";
  write_string(out, s);
  return out;
}
}  // namespace

// Scalars are given with their value, as in integer `5`, while arrays and objects are only named,
// without their contents.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + describe_float(v.get<double>()) + "`";
    case Json::value_t::string:
      return describe_string(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "null";
  }
}

// Must word each kind as the overload above does, so that a value reads the same whichever way it
// was parsed.
std::string describe(const DocValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Kind::kUnsigned:
      return "integer `" + std::to_string(v.u) + "`";
    case Kind::kSigned:
      return "integer `" + std::to_string(v.i) + "`";
    case Kind::kFloat:
      return "floating point `" + describe_float(v.f) + "`";
    case Kind::kString:
      return describe_string(v.str);
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "null";
}

}  // namespace quillmar::json
