// The reading and writing rules every record follows, on two small records shaped like
// the key-material records: a two-text record and one with integer bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>

#include "quillmar/records/record.h"
#include "quillmar/records/utf8.h"

namespace quillmar::json {

// Both members are needed and both are text, so a swap or a wrong kind shows up directly in the
// results of `value_error` and `text_error`.
struct Blob {
  std::string nonce;
  std::string ciphertext;
};
template <>
struct RecordTraits<Blob> {
  // Reasons use this name, not the C++ type's: a short array says "expected struct EncryptedBlob".
  static constexpr std::string_view kName = "EncryptedBlob";
  // The order of the tuple sets the array positions, the order of written members and which
  // missing field is reported first: `{}` names `nonce`, not `ciphertext`.
  static constexpr auto kFields =
      std::make_tuple(required("nonce", &Blob::nonce), required("ciphertext", &Blob::ciphertext));
};

// One member for each of three rules: needed, optional and defaulted.
struct Params {
  std::uint32_t m_cost = 0;
  std::optional<std::string> label;
  std::vector<std::string> tags;  // defaulted: empty
};
template <>
struct RecordTraits<Params> {
  static constexpr std::string_view kName = "Params";
  // In object form `label` and `tags` may both be absent. In array form only the defaulted one may
  // be: `[7]` is too short, while `[7,null]` reads and leaves `tags` empty.
  static constexpr auto kFields = std::make_tuple(required("m_cost", &Params::m_cost),
                                                  optional("label", &Params::label), defaulted("tags", &Params::tags));
};

// A single field, so that the length reason has to use the singular "1 element".
struct One {
  bool enabled = false;
};
template <>
struct RecordTraits<One> {
  static constexpr std::string_view kName = "OpLogSettings";
  static constexpr auto kFields = std::make_tuple(required("enabled", &One::enabled));
};

// Two optionals of the same type that differ only in how an empty one is written.
struct Omit {
  std::optional<std::int64_t> a;
  std::optional<std::int64_t> b;
};
template <>
struct RecordTraits<Omit> {
  static constexpr std::string_view kName = "Omit";
  // An empty `a` is written as null; an empty `b` drops out together with its key.
  static constexpr auto kFields = std::make_tuple(optional("a", &Omit::a), omitted_if_none("b", &Omit::b));
};

// Members that turn a value of the wrong kind into none instead of failing the record.
struct Loose {
  Tolerant<std::string> text;
  Tolerant<std::uint32_t> count;
};
template <>
struct RecordTraits<Loose> {
  static constexpr std::string_view kName = "Loose";
  // Defaulted, so either member may also be absent.
  static constexpr auto kFields = std::make_tuple(defaulted("text", &Loose::text), defaulted("count", &Loose::count));
};

// Keys that escaping changes, first and between plain ones, and integers of two widths.
struct OddKeys {
  // Comes first, so its escaped key is written right after the opening brace, with no comma.
  std::string quoted;
  std::int64_t low = 0;
  std::optional<bool> accented;
  // An eight-bit integer must be written as a number, not as a character.
  std::uint8_t small = 0;
  std::uint64_t high = 0;
};
template <>
struct RecordTraits<OddKeys> {
  static constexpr std::string_view kName = "OddKeys";
  // The first key holds quotes and a backslash. The third holds a two-byte character, which is
  // written as it is, and a tab, which is escaped. Plain keys stand between and after them, so the
  // writer has to switch between its two ways in both directions.
  static constexpr auto kFields =
      std::make_tuple(required("say \"hi\"\\", &OddKeys::quoted), required("low", &OddKeys::low),
                      optional("caf\xC3\xA9\t", &OddKeys::accented), required("small", &OddKeys::small),
                      required("high", &OddKeys::high));
};

namespace {

// Reads through a parsed value. Both members are returned after "ok:", so the cases also show
// which value reached which member.
std::string value_error(const char* text) {
  auto v = Json::parse(text);
  auto r = read_value<Blob>(v);
  return r.ok() ? "ok:" + r->nonce + "," + r->ciphertext : r.status().message();
}
// Reads straight from the text, so syntax errors, repeated keys and positions can show up here
// that a parsed value no longer carries.
std::string text_error(const char* text) {
  auto r = read_text<Blob>(text);
  return r.ok() ? "ok:" + r->nonce + "," + r->ciphertext : r.status().message();
}
// Returns only `m_cost` on success; what `label` and `tags` held is not compared.
std::string params_error(const char* text) {
  auto r = read_value<Params>(Json::parse(text));
  return r.ok() ? "ok:" + std::to_string(r->m_cost) : r.status().message();
}

struct Case {
  const char* input;
  const char* expected;
};

// A parsed value has no positions and keeps its members sorted by key, so reasons end without a
// line and column, and the first error met follows key order rather than the order of the text.
// Names are matched by exact case: `Nonce` is an unknown member, which is skipped, and `nonce` is
// then missing.
TEST(RecordRules, ReadsFromValues) {
  const Case cases[] = {
      {R"({"nonce":"n","ciphertext":"c","extra":5})", "ok:n,c"},
      {R"({"nonce":"n"})", "missing field `ciphertext`"},
      {R"({})", "missing field `nonce`"},
      // Members are walked in key order: ciphertext before nonce.
      {R"({"nonce":1,"ciphertext":2})", "invalid type: integer `2`, expected a string"},
      {R"(["n","c"])", "ok:n,c"},
      {R"(["n"])", "invalid length 1, expected struct EncryptedBlob with 2 elements"},
      {R"([])", "invalid length 0, expected struct EncryptedBlob with 2 elements"},
      {R"(["n","c","x"])", "invalid length 3, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct EncryptedBlob"},
      {R"(null)", "invalid type: null, expected struct EncryptedBlob"},
      {R"({"Nonce":"n","ciphertext":"c"})", "missing field `nonce`"},
      {R"({"nonce":"a","nonce":"b","ciphertext":"c"})", "ok:b,c"},  // a value keeps the last
      {R"({"nonce":null,"ciphertext":"c"})", "invalid type: null, expected a string"},
      {R"({"nonce":true,"ciphertext":"c"})", "invalid type: boolean `true`, expected a string"},
      {R"({"nonce":[],"ciphertext":"c"})", "invalid type: sequence, expected a string"},
      {R"({"nonce":{},"ciphertext":"c"})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.input), c.expected) << c.input;
}

TEST(RecordRules, ReadsFromTextWithPositions) {
  const Case cases[] = {
      {R"({"nonce":"n","ciphertext":"c"})", "ok:n,c"},
      {"  {\"nonce\":\"n\",\"ciphertext\":\"c\"}\n \r\n", "ok:n,c"},
      // Document order: nonce comes first here.
      {R"({"nonce":1,"ciphertext":2})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"nonce":"a","nonce":"b","ciphertext":"c"})", "duplicate field `nonce` at line 1 column 20"},
      {R"({"x":1,"x":2,"nonce":"a","ciphertext":"c"})", "ok:a,c"},
      {R"({"nonce":"n","ciphertext":"c"}x)", "trailing characters at line 1 column 31"},
      {R"(["n","c","x"])", "trailing characters at line 1 column 10"},
      {"[\"n\",\"c\",]", "trailing comma at line 1 column 10"},
      {"{\"nonce\":\"n\",\n\"ciphertext\":\"c\",}", "trailing comma at line 2 column 18"},
      {"{\"nonce\":\"n\"}", "missing field `ciphertext` at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"nonce\"", "EOF while parsing an object at line 1 column 8"},
      {"{\"nonce\" 1}", "expected `:` at line 1 column 10"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.input), c.expected) << c.input;
}

TEST(RecordRules, NestingLimitIs127Levels) {
  // Only the number of open brackets differs, 127 against 128; the matching closing brackets
  // follow so that depth is the one possible error.
  std::string ok(127, '['), bad(128, '[');
  ok += std::string(127, ']');
  bad += std::string(128, ']');
  EXPECT_TRUE(parse(ok).ok());
  auto r = parse(bad);
  ASSERT_FALSE(r.ok());
  // Column 128 is the opening bracket that goes one level too deep, so parsing stops there and not
  // at the end of the text.
  EXPECT_EQ(r.status().message(), "recursion limit exceeded at line 1 column 128");
}

// A number is first judged by kind, then by range. 65536.0 is whole and would fit, yet it is
// refused as floating; -1 and 4294967296 are integers, so they are invalid values. A floating
// number is printed in normal form, which is why 3e0 appears as `3.0`.
TEST(RecordRules, IntegerBoundsAndKinds) {
  const Case cases[] = {
      {R"({"m_cost":4294967295})", "ok:4294967295"},
      {R"({"m_cost":65536.0})", "invalid type: floating point `65536.0`, expected u32"},
      {R"({"m_cost":3e0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"m_cost":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"m_cost":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"m_cost":"65536"})", "invalid type: string \"65536\", expected u32"},
      {R"({"m_cost":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"m_cost":1,"label":null})", "ok:1"},
      {R"({"m_cost":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"m_cost":1,"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"([7])", "invalid length 1, expected struct Params with 3 elements"},
      {R"([7,null])", "ok:7"},
      {R"([7,"x",[]])", "ok:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(params_error(c.input), c.expected) << c.input;

  // 2^63 is one above the largest i64, so it is a valid integer with an invalid value. The next
  // check covers the other end of the range, which must read.
  EXPECT_EQ(read_value<std::int64_t>(Json::parse("9223372036854775808")).status().message(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_value<std::int64_t>(Json::parse("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // Beyond both ranges an integer literal is a floating value.
  EXPECT_EQ(read_text<std::uint64_t>("18446744073709551616").status().message(),
            "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20");
  // With one field the reason ends in "element", not "elements".
  EXPECT_EQ(read_value<One>(Json::parse("[]")).status().message(),
            "invalid length 0, expected struct OpLogSettings with 1 element");
  // A pair reads from an array of two. The extra parentheses keep the macro from splitting its
  // argument at the comma between the template arguments.
  EXPECT_EQ((read_value<std::pair<std::string, std::uint32_t>>(Json::parse(R"(["a"])")).status().message()),
            "invalid length 1, expected a tuple of size 2");
}

// A tolerant member reads a value of the wrong kind (or out of range) as none, from a value
// and from text alike; the rest of the record still reads, and errors elsewhere still count.
TEST(RecordRules, TolerantMembersPassOverTheWrongKind) {
  // Hides the outer Case, because each input here needs two expected members instead of one
  // outcome text.
  struct Case {
    const char* text;
    std::optional<std::string> want_text;
    std::optional<std::uint32_t> want_count;
  };
  // Wrong kinds, null and numbers outside u32 all give none: 4294967296 is one above the range and
  // "3" is not converted. An absent member gives the same result.
  const Case cases[] = {
      {R"({"text":"a","count":3})", "a", 3u},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"text":null,"count":-1})", std::nullopt, std::nullopt},
      {R"({"text":7,"count":4294967296})", std::nullopt, std::nullopt},
      {R"({"text":["a"],"count":"3","other":1})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto from_value = read_value<Loose>(Json::parse(c.text));
    auto from_text = read_text<Loose>(c.text);
    // Both reads must have succeeded before either result is dereferenced below.
    ASSERT_TRUE(from_value.ok() && from_text.ok()) << c.text;
    EXPECT_EQ(from_value->text.value, c.want_text) << c.text;
    EXPECT_EQ(from_text->text.value, c.want_text) << c.text;
    EXPECT_EQ(from_value->count.value, c.want_count) << c.text;
    EXPECT_EQ(from_text->count.value, c.want_count) << c.text;
  }
  // Tolerance covers a member's value, not the structure around it: a repeated key is still an
  // error, even with two good strings.
  EXPECT_EQ(read_text<Loose>(R"({"text":"a","text":"b"})").status().message(),
            "duplicate field `text` at line 1 column 18");
  // The record itself is not tolerant either, so a number in its place is refused.
  EXPECT_EQ(read_value<Loose>(Json::parse("5")).status().message(), "invalid type: integer `5`, expected struct Loose");
  // An empty tolerant member is written as null and keeps its key.
  EXPECT_EQ(to_text(Loose{{"q\""}, {}}), R"({"text":"q\"","count":null})");
}

// Members are written in the order of `kFields` without spaces. Quotes, backslashes and control
// characters are escaped, while multi-byte characters go out as they are. A broken byte such as
// 0xFF is replaced by U+FFFD. Its test literal is split after `\xff` because the `b` that follows
// would otherwise be read as another hex digit.
TEST(RecordRules, WritesCompactInDeclarationOrder) {
  EXPECT_EQ(to_text(Blob{"q\"\\\t\x01\xC3\xA9", "c"}),
            "{\"nonce\":\"q\\\"\\\\\\t\\u0001\xC3\xA9\",\"ciphertext\":\"c\"}");
  EXPECT_EQ(to_text(Params{5, std::nullopt, {"a"}}), R"({"m_cost":5,"label":null,"tags":["a"]})");
  // Both members are empty, but only `a` leaves a trace.
  EXPECT_EQ(to_text(Omit{std::nullopt, std::nullopt}), R"({"a":null})");
  EXPECT_EQ(to_text(Omit{-1, 2}), R"({"a":-1,"b":2})");
  // As a value the keys come out sorted.
  EXPECT_EQ(dump(to_value(Blob{"n", "c"})), R"({"ciphertext":"c","nonce":"n"})");
  // U+007F and the other escapes.
  EXPECT_EQ(dump(Json("\x7f\b\f\n\r\x1f")), "\"\x7f\\b\\f\\n\\r\\u001f\"");
  // Invalid UTF-8 never reaches the output.
  EXPECT_EQ(dump(Json(std::string("a\xff"
                                  "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// Plain keys go out whole and the others through the escaper, the first without a comma;
// integers at the ends of their range. The text is what nlohmann writes for the same members
// in the same order.
TEST(RecordRules, KeysAndIntegersAreWrittenAsNlohmannWritesThem) {
  // Uses `ordered_json` because the plain nlohmann type sorts its keys, which would not match the
  // declaration order of the record writer.
  auto reference = [](const OddKeys& k) {
    nlohmann::ordered_json o;
    o["say \"hi\"\\"] = k.quoted;
    o["low"] = k.low;
    // Both branches are given the same type so that the conditional compiles; an empty optional
    // becomes null, as the record writer gives it.
    o["caf\xC3\xA9\t"] = k.accented ? nlohmann::ordered_json(*k.accented) : nlohmann::ordered_json(nullptr);
    o["small"] = k.small;
    o["high"] = k.high;
    return o.dump();
  };
  // The first record holds the smallest i64 and the largest u8 and u64, with text that needs
  // escaping; the second has zeros, an empty string and an empty optional.
  const OddKeys cases[] = {
      {"\"\x01", std::numeric_limits<std::int64_t>::min(), true, 255, std::numeric_limits<std::uint64_t>::max()},
      {"", 0, std::nullopt, 0, 0},
      {"caf\xC3\xA9", -1, false, 7, 10},
  };
  for (const OddKeys& k : cases) EXPECT_EQ(to_text(k), reference(k));
  // In a list, the first key of the second record must again come without a comma of its own,
  // after the comma that separates the records.
  EXPECT_EQ(to_text(std::vector<OddKeys>{cases[1], cases[2]}),
            "[" + reference(cases[1]) + "," + reference(cases[2]) + "]");
}

// The writer checks and escapes long texts in one pass, sixteen bytes at a time: it writes
// what a plain byte-by-byte escaper writes for the text's lossy UTF-8 form, wherever in a
// text the escapes, the multi-byte characters and the broken bytes fall.
TEST(RecordRules, StringWriterAgreesWithAByteByByteEscaper) {
  // Replaces broken bytes first and escapes afterwards, in two separate steps, so it shares
  // neither the single pass nor the blocks of the writer under test.
  auto reference = [](const std::string& text) {
    std::string out = "\"";
    for (char ch : records::to_valid_utf8(text)) {
      // Without the unsigned type, bytes from 0x80 up could be negative and pass the test for
      // control characters below.
      const auto c = static_cast<unsigned char>(ch);
      static const char* kNamed[] = {"\\\"", "\\\\", "\\b", "\\t", "\\n", "\\f", "\\r"};
      // The order must match `kNamed`, since the position found here picks the escape there: a tab
      // is at 3 and gives `\t`.
      const std::string specials = "\"\\\b\t\n\f\r";
      if (auto at = specials.find(ch); ch != 0 && at != std::string::npos) {
        out += kNamed[at];
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  // The eight-letter piece shifts the others across the sixteen-byte blocks. The last three are
  // not valid UTF-8: a byte that never occurs in it, a lead byte without its follower and an
  // encoded surrogate. The zero byte is built by count, because as a literal it would end the
  // string before its first character.
  const std::string pieces[] = {
      "abcdefgh",         "x",    "\"",   "\\",          "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Joins 0 to 11 pieces, so the empty text comes up as well.
    for (unsigned n = rng() % 12; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    std::string written;
    write_string(written, text);
    // Stops at the first difference and prints the text with its unprintable bytes made visible.
    ASSERT_EQ(written, reference(text)) << ::testing::PrintToString(text);
  }
}

TEST(RecordRules, ParsedValuesKeepLastDuplicateAndSortKeys) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(dump(*v), R"({"a":2,"b":3})");
  // Minus zero is held as an unsigned integer, so it does not become a floating value.
  EXPECT_TRUE((*parse("-0")).is_number_unsigned());
  // The fraction is zero, but the number stays floating, which is why integer fields refuse it.
  EXPECT_TRUE((*parse("3.0")).is_number_float());
  // The two escapes are a surrogate pair and must join into one four-byte character.
  EXPECT_EQ(dump(*parse(R"("\ud83d\ude00")")), "\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(parse(R"("\udc00")").status().message(), "lone leading surrogate in hex escape at line 1 column 8");
  // A number too large for a double is an error rather than infinity.
  EXPECT_EQ(parse("1e400").status().message(), "number out of range at line 1 column 1");
}

// The value parser builds its value in the same pass as the syntax check: it answers what
// the document tree gives, value for value and error for error.
TEST(RecordRules, ValueParserAgreesWithTheDocumentTree) {
  // Good and broken texts are mixed: nested values, a repeated key, surrogates, a broken UTF-8
  // byte, a raw control character, and input that stops early or breaks the grammar.
  const char* const texts[] = {
      R"({"b":[1,-2,3.5,true,null,{"x":"y"}],"a":"plain \"quoted\" \u00e9 Ã© end","b":0})",
      "[\""
      "\xF0\x9F\x98\x80 run\\n\"]",
      "  \"\\ud83d\\ude00 tail\"  ",
      "[\"a\xC3\"]",
      "[\"a\x01\"]",
      "{\"a\":1,}",
      "[1,2",
      "{\"k\" 1}",
      "-",
      "[1e400]",
      "nul",
  };
  // Long strings (sized before they are copied), with escaped quotes and backslashes.
  const std::string run(5000, 'r');
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // Each string ends after an even number of backslashes, so that quote closes it, while the quote
  // between the first two runs is escaped. A scan for the end of the string must count backslashes
  // to tell these apart.
  all.push_back("[\"" + run + "\\\\\\\"" + run + "\\\\\",\"\\u00e9" + run + "\"]");
  all.push_back("\"" + run + "\\\"");  // the closing quote is escaped: EOF inside the string
  for (const std::string& text : all) {
    DocValue doc;
    SyntaxError err;
    const bool ok = parse_document(text, doc, err);
    auto value = parse(text);
    // Both parsers must agree on success first; the comparison below then dereferences the value
    // only when there is one.
    ASSERT_EQ(value.ok(), ok) << text;
    if (ok)
      EXPECT_EQ(*value, to_json(doc)) << text;
    else
      EXPECT_EQ(value.status().message(), err.reason + position_suffix(text, err.offset)) << text;
  }
}

}  // namespace
}  // namespace quillmar::json
