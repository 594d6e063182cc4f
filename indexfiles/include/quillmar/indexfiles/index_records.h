#pragma once
// The records that the index-file, preference and operation-log commands exchange with
// the interface and keep in the operation-log files.
//   IndexFileReadResult  reply of the index reads (written only)
//   VaultPrefsReadResult reply of vault_prefs_read (written only)
//   OpLogEntry           one operation-log line: argument of oplog_append, element of
//                        oplog.json, element of the oplog_get_entries reply
//   OpLogSettings        the whole of oplog-settings.json
// The generic record writer would put a `debug` of none as null; an entry is written
// without the key instead, so entries are written by write_oplog_entry_list and
// oplog_entry_to_value below, never by json::to_text.
// Thread safety: plain values; the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/records/record.h"

namespace quillmar::indexfiles {

struct IndexFileReadResult {
  std::optional<std::string> content;      // null: no main file, or not UTF-8
  std::optional<std::string> bak_content;  // null unless bak_state is "present" and UTF-8
  std::string tag;                         // empty: no main file
  std::string bak_state;                   // "absent", "present" or "error"
};

struct VaultPrefsReadResult {
  bool exists = false;
  std::optional<std::vector<std::uint8_t>> bytes;  // null when the file is absent
  std::string tag;                                 // empty when the file is absent
};

struct OpLogEntry {
  std::string ts;
  std::string op;
  std::string detail;
  std::optional<std::string> debug;  // absent and null both read as none
};

struct OpLogSettings {
  bool record_enabled = false;
};

// The oplog_get_entries reply: a compact array of objects with `ts`, `op`, `detail` in
// this order and `debug` last, only when the entry has one.
std::string write_oplog_entry_list(const std::vector<OpLogEntry>& entries);

// The JSON value of one entry for oplog.json; `debug` only when present. The value keeps
// its keys sorted, so the file holds them as debug, detail, op, ts.
Json oplog_entry_to_value(const OpLogEntry& entry);

}  // namespace quillmar::indexfiles

namespace quillmar::json {

template <>
struct RecordTraits<indexfiles::IndexFileReadResult> {
  using T = indexfiles::IndexFileReadResult;
  static constexpr std::string_view kName = "IndexFileReadResult";
  static constexpr auto kFields =
      std::make_tuple(optional("content", &T::content), optional("bakContent", &T::bak_content),
                      required("tag", &T::tag), required("bakState", &T::bak_state));
};

template <>
struct RecordTraits<indexfiles::VaultPrefsReadResult> {
  using T = indexfiles::VaultPrefsReadResult;
  static constexpr std::string_view kName = "VaultPrefsReadResult";
  static constexpr auto kFields =
      std::make_tuple(required("exists", &T::exists), optional("bytes", &T::bytes), required("tag", &T::tag));
};

template <>
struct RecordTraits<indexfiles::OpLogEntry> {
  using T = indexfiles::OpLogEntry;
  static constexpr std::string_view kName = "OpLogEntry";
  static constexpr auto kFields = std::make_tuple(required("ts", &T::ts), required("op", &T::op),
                                                  required("detail", &T::detail), defaulted("debug", &T::debug));
};

template <>
struct RecordTraits<indexfiles::OpLogSettings> {
  using T = indexfiles::OpLogSettings;
  static constexpr std::string_view kName = "OpLogSettings";
  static constexpr auto kFields = std::make_tuple(required("recordEnabled", &T::record_enabled));
};

}  // namespace quillmar::json
