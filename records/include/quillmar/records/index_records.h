#pragma once
// Operation-log, index-file and vault-preference records (file layouts: oplog.md).
//
// `OpLogEntry` is read from the `entry` argument and from each item of `oplog.json`;
// `debug` is left out when it has none, both in replies and in the file (where entries are
// built as JSON values, so their keys come out sorted). `OpLogSettings` is the whole of
// `oplog-settings.json`. The two read results are write-only replies whose members are
// always written. `ts` is the interface's own text and is never parsed here.
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/record.h"

namespace quillmar::records {

struct OpLogEntry {
  std::string ts;
  std::string op;
  std::string detail;
  std::optional<std::string> debug;
};

struct OpLogSettings {
  bool record_enabled = false;
};

// The main index file with its `.bak` copy. `bak_state` is "absent", "present" or "error".
struct IndexFileReadResult {
  std::optional<std::string> content;      // none: missing or not UTF-8
  std::optional<std::string> bak_content;  // only when the copy was read and is UTF-8
  std::string tag;                         // empty when the main file is missing
  std::string bak_state;
};

// `.vault-prefs.json` as raw bytes; `exists` is true exactly when `bytes` has a value.
struct VaultPrefsReadResult {
  bool exists = false;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string tag;
};

// Reads one item of the `entries` array of `oplog.json` (or the `entry` argument).
Result<OpLogEntry> op_log_entry_from_value(const Json& value);

// The `entries` array value of `oplog.json`, in list order.
Json op_log_entries_to_value(const std::vector<OpLogEntry>& entries);

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::OpLogEntry> {
  using R = records::OpLogEntry;
  static constexpr std::string_view kName = "OpLogEntry";
  // `debug` is defaulted for reading (three-element arrays) and left out when none.
  static constexpr auto kFields =
      std::make_tuple(required("ts", &R::ts), required("op", &R::op), required("detail", &R::detail),
                      defaulted_omitted_if_none("debug", &R::debug));
};

template <>
struct RecordTraits<records::OpLogSettings> {
  using R = records::OpLogSettings;
  static constexpr std::string_view kName = "OpLogSettings";
  static constexpr auto kFields = std::make_tuple(required("recordEnabled", &R::record_enabled));
};

template <>
struct RecordTraits<records::IndexFileReadResult> {
  using R = records::IndexFileReadResult;
  static constexpr std::string_view kName = "IndexFileReadResult";
  static constexpr auto kFields =
      std::make_tuple(optional("content", &R::content), optional("bakContent", &R::bak_content),
                      required("tag", &R::tag), required("bakState", &R::bak_state));
};

template <>
struct RecordTraits<records::VaultPrefsReadResult> {
  using R = records::VaultPrefsReadResult;
  static constexpr std::string_view kName = "VaultPrefsReadResult";
  static constexpr auto kFields =
      std::make_tuple(required("exists", &R::exists), optional("bytes", &R::bytes), required("tag", &R::tag));
};

}  // namespace quillmar::json
