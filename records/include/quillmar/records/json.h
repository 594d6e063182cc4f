#pragma once
// JSON values, the compact writer and the JSON text parser of the record layer.
//
// In-memory values are nlohmann::json: objects hold one member per key in ascending
// unsigned-byte order and keep the value read last for a repeated key. Integers without
// fraction or exponent are held exactly as u64 (zero and above) or i64 (below zero).
//
// Record readers that read straight from JSON text need what nlohmann's parser does not
// keep: members in document order, repeated keys and the byte offsets of every value.
// `DocValue` is that tree; `parse_document` builds it with the syntax messages and the
// nesting limit (127 levels) the record rules fix.
// Thread safety: free functions on caller-owned values.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar {

using Json = nlohmann::json;

namespace json {

enum class Kind : std::uint8_t { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

// A value parsed from text, in document order, with byte offsets [start, end).
struct DocValue {
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string str;
  std::vector<DocValue> elements;
  struct Key {
    std::string text;
    std::size_t end = 0;
  };
  std::vector<Key> keys;                // object member keys, document order
  std::vector<DocValue> member_values;  // the value of keys[i]
  std::size_t start = 0;
  std::size_t end = 0;
};

// A syntax error with the byte offset where the parser stopped.
struct SyntaxError {
  std::string reason;
  std::size_t offset = 0;
};

// Parses exactly one JSON value surrounded by optional white space. On failure fills
// `error` and returns false.
bool parse_document(std::string_view text, DocValue& out, SyntaxError& error);

// " at line L column C" for a byte offset of `text`.
std::string position_suffix(std::string_view text, std::size_t offset);

// Parses JSON text straight into a value, in one pass with the same syntax rules and
// messages as parse_document (a repeated key keeps the last value). Errors read
// "<reason> at line L column C".
Result<Json> parse(std::string_view text);

// Converts a document tree into a value (last repeated key wins).
Json to_json(const DocValue& doc);

// The compact writer: no white space; strings escaped as the record rules say; invalid
// UTF-8 in a text is written as U+FFFD so that the output is always valid JSON. It is kept
// instead of nlohmann's dump() because it writes the same bytes (json_text_test compares
// them over values of every kind) about 3.5 times faster: long strings are checked and
// escaped sixteen bytes at a time. dump() would throw on invalid UTF-8 instead.
void write_string(std::string& out, std::string_view text);
void write_json(std::string& out, const Json& value);
std::string dump(const Json& value);

// Descriptions of values in reader errors: "boolean `true`", "integer `-1`",
// "floating point `3.0`", "string \"x\"", "null", "sequence", "map".
std::string describe(const Json& value);
std::string describe(const DocValue& value);
std::string describe_float(double value);

Kind kind_of(const Json& value);

}  // namespace json
}  // namespace quillmar
