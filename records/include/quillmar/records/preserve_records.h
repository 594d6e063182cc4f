/*
 * Describes JSON records as plain structs plus field tables: each struct is paired with a
 * RecordTraits specialisation whose kFields tie a JSON key to a member, and the generic record
 * Codec walks that table to read or write. A member left out of its table still compiles but is
 * neither read nor written. Nested records recurse, so writing DbInspectReport writes its
 * SchemaInfo, then the tables, then their columns. The two enumerations have no field table; their
 * hand-written Codec turns the enumerator into text.
 */
#pragma once
// Preservation and clone records: the staging folder's heartbeat file (layout:
// heartbeat.md), the `NotebookRef` argument and the write-only command replies.
//
// `HeartbeatFile` is read straight from the file's text (document order, a repeated key
// refused) and written compactly with its optional members left out when none; the
// version check (`v` == 1) is the caller's. `NotebookRef` keeps snake_case keys inside
// camelCase arguments. Replies write every member; only `defaultValue` of a schema column
// may be null. Key style is per record and mixed in `DbInspectReport` on purpose.
// Thread safety: plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/record.h"

namespace quillmar::records {

struct HeartbeatFile {
  // The unsigned 32-bit type is the reader's range check: -1 and 4294967296 are refused as an
  // invalid value. A 2 passes the reader, so the version has to be compared after a successful
  // read.
  std::uint32_t v = 0;
  std::string session_id;
  std::int64_t created_at_utc_ms = 0;
  std::int64_t last_beat_utc_ms = 0;
  // Goes up to 18446744073709551615 and is written as a bare JSON number, so a consumer that holds
  // numbers as doubles would round values above 2^53.
  std::uint64_t seq = 0;
  // The reader accepts any string here, not just the two listed. An absent key and an explicit
  // null both become none, and writing the record again drops the key.
  std::optional<std::string> phase;  // "staging" or "committing"
  std::optional<std::string> device_install_id;
  std::optional<std::string> direction;
  std::optional<std::string> source_fingerprint;
};

// Reads the text of a `.pvheartbeat` file.
Result<HeartbeatFile> heartbeat_file_from_text(std::string_view text);

// The key is looked up by `notebook_id` only when `encrypted` is true.
struct NotebookRef {
  std::string notebook_path;
  std::string notebook_id;
  // The initial value serves only a struct built in code. A read that lacks the key fails with
  // "missing field `encrypted`" instead of assuming false.
  bool encrypted = false;
};

// Reads a `source`, `target`, `src` or `dest` argument.
Result<NotebookRef> notebook_ref_from_value(const Json& value);

struct PreserveSessionBeginResult {
  std::string session_id;
  // Kept as text so that a consumer storing JSON numbers as doubles cannot round it:
  // 9007199254740993 would come back as 9007199254740992.
  std::string lease_token;  // decimal text of a u64
  std::int64_t created_at_utc_ms = 0;
  std::vector<std::string> hold_requested;  // ascending byte order
};

// Outcome codes of marking a staging folder for the sync client, in code order.
enum class StagingMark : std::uint8_t { kConfirmed, kUnsupported, kUnconfirmed };

struct StagingMarkResult {
  StagingMark mark = StagingMark::kConfirmed;
};

// Failure kinds of the staging decrypt check, in code order (0..6).
enum class StagingVerifyFailureKind : std::uint8_t {
  kUnreadable,
  kNotRegularFile,
  kMalformed,
  kIncomplete,
  kAuthFailed,
  kEncryptedWithSourceKey,
  kChunkAuthFailed,
};

// The name every text and JSON value carries for a kind.
inline std::string_view staging_verify_kind_name(StagingVerifyFailureKind k) {
  // Indexed by enumerator value, so the texts must stay in the order of the enumeration; inserting
  // a kind in one place only shifts the name of each later kind. Static storage keeps the table
  // alive for the program's lifetime, which makes the returned view valid after the call.
  static constexpr std::string_view kTexts[] = {"unreadable",       "not-regular-file", "malformed",
                                                "incomplete",       "auth-failed",      "encrypted-with-source-key",
                                                "chunk-auth-failed"};
  // There is no bounds check: the argument must be a declared enumerator. kAuthFailed is 4 and
  // gives "auth-failed".
  return kTexts[static_cast<std::size_t>(k)];
}

struct StagingVerifyFailure {
  std::string rel_path;
  StagingVerifyFailureKind kind = StagingVerifyFailureKind::kUnreadable;
};

struct StagingDecryptVerifyStats {
  std::uint64_t files_total = 0;
  std::uint64_t full_verified = 0;
  std::uint64_t partial_verified = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t full_ms = 0;
  std::uint64_t partial_ms = 0;
  std::uint64_t elapsed_ms = 0;
  // A member of its own, written as it stands: the codec does not compute it from the length of
  // `failures`, so the code filling the record sets both.
  std::uint64_t failure_count = 0;
  std::vector<StagingVerifyFailure> failures;  // in the order met
};

struct PreserveFinalizeResult {
  std::string final_path;
  std::string outcome;
  std::uint32_t attempts = 0;
};

struct PreserveHoldStatus {
  std::string session_id;
  std::string notebook_path;
  std::vector<std::string> pending;  // windows that have not acknowledged
  // Written independently of `pending`; whoever fills the record must keep the two in agreement.
  bool all_acked = false;
};

struct CloneBeginResult {
  std::string session_id;
  std::string source_digest;  // 64 lower-case hex digits
  std::int32_t source_user_version = 0;
};

struct CloneApplyResult {
  std::uint32_t applied = 0;
  std::uint64_t rows_affected = 0;
  std::vector<std::string> skipped;
};

struct SchemaColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;  // null when the column has no default
  std::int32_t pk = 0;
};

struct SchemaTableInfo {
  std::string name;
  std::vector<SchemaColumnInfo> columns;
};

struct SchemaInfo {
  std::int32_t user_version = 0;
  std::vector<SchemaTableInfo> tables;
};

struct UnknownEncryptedColumn {
  std::string table;
  std::string stem;  // between "encrypted_" and "_nonce"/"_ciphertext"
  std::int64_t non_null_cells = 0;
};

struct DbInspectReport {
  SchemaInfo schema;
  std::string digest;
  std::map<std::string, std::int64_t> row_counts;  // written in ascending table order
  std::int64_t trashed_note_count = 0;
  std::int64_t trashed_origin_link_count = 0;
  std::int64_t res_scope_order_count = 0;
  std::vector<std::string> meta_keys;
  std::vector<UnknownEncryptedColumn> unknown_encrypted_columns;
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::HeartbeatFile> {
  using R = records::HeartbeatFile;
  static constexpr std::string_view kName = "HeartbeatFile";
  // The order here is also the array form. [1,"s",10,20,3] is accepted with the last four members
  // none, while [1,"s",10,20] fails with invalid length 4 because `seq` is required. New optional
  // keys belong at the end, or arrays already written would be read into the wrong members.
  // Leaving a key out when none works only for std::optional members.
  static constexpr auto kFields = std::make_tuple(
      required("v", &R::v), required("sessionId", &R::session_id), required("createdAtUtcMs", &R::created_at_utc_ms),
      required("lastBeatUtcMs", &R::last_beat_utc_ms), required("seq", &R::seq),
      defaulted_omitted_if_none("phase", &R::phase),
      defaulted_omitted_if_none("deviceInstallId", &R::device_install_id),
      defaulted_omitted_if_none("direction", &R::direction),
      defaulted_omitted_if_none("sourceFingerprint", &R::source_fingerprint));
};

template <>
struct RecordTraits<records::NotebookRef> {
  using R = records::NotebookRef;
  static constexpr std::string_view kName = "NotebookRef";
  // A camelCase "notebookPath" counts as an unknown member and is skipped, so the caller then sees
  // "missing field `notebook_path`".
  static constexpr auto kFields =
      std::make_tuple(required("notebook_path", &R::notebook_path), required("notebook_id", &R::notebook_id),
                      required("encrypted", &R::encrypted));
};

template <>
struct RecordTraits<records::PreserveSessionBeginResult> {
  using R = records::PreserveSessionBeginResult;
  static constexpr std::string_view kName = "PreserveSessionBeginResult";
  // `required` matters only to readers; for the writer it means the key is put out whatever the
  // value. An empty list therefore appears as "holdRequested":[].
  static constexpr auto kFields =
      std::make_tuple(required("sessionId", &R::session_id), required("leaseToken", &R::lease_token),
                      required("createdAtUtcMs", &R::created_at_utc_ms), required("holdRequested", &R::hold_requested));
};

// Write-only enumerations written as their texts.
template <>
struct Codec<records::StagingMark> {
  // With no read, expectation or to_value here, a record holding this type can only be written as
  // text: calling read_value or to_value on StagingMarkResult does not compile.
  static void write(std::string& out, records::StagingMark m) {
    static constexpr std::string_view kTexts[] = {"confirmed", "unsupported", "unconfirmed"};
    // The table follows the enumerator values, so kUnsupported, which is 1, gives "unsupported". A
    // new mark needs its text at the same position.
    write_string(out, kTexts[static_cast<std::size_t>(m)]);
  }
};
template <>
struct Codec<records::StagingVerifyFailureKind> {
  static void write(std::string& out, records::StagingVerifyFailureKind k) {
    // Goes through the shared name function so that JSON and other users of the name cannot drift
    // apart.
    write_string(out, records::staging_verify_kind_name(k));
  }
};

template <>
struct RecordTraits<records::StagingMarkResult> {
  using R = records::StagingMarkResult;
  static constexpr std::string_view kName = "StagingMarkResult";
  // The reply is an object even for a single value, for example {"mark":"confirmed"}.
  static constexpr auto kFields = std::make_tuple(required("mark", &R::mark));
};

template <>
struct RecordTraits<records::StagingVerifyFailure> {
  using R = records::StagingVerifyFailure;
  static constexpr std::string_view kName = "StagingVerifyFailure";
  static constexpr auto kFields = std::make_tuple(required("relPath", &R::rel_path), required("kind", &R::kind));
};

template <>
struct RecordTraits<records::StagingDecryptVerifyStats> {
  using R = records::StagingDecryptVerifyStats;
  static constexpr std::string_view kName = "StagingDecryptVerifyStats";
  // Keys go out in this order, which puts the counters ahead of the list of unbounded length. Each
  // failure is written through its own field table, as {"relPath":"a/b","kind":"malformed"}.
  static constexpr auto kFields =
      std::make_tuple(required("filesTotal", &R::files_total), required("fullVerified", &R::full_verified),
                      required("partialVerified", &R::partial_verified), required("skipped", &R::skipped),
                      required("bytesRead", &R::bytes_read), required("fullMs", &R::full_ms),
                      required("partialMs", &R::partial_ms), required("elapsedMs", &R::elapsed_ms),
                      required("failureCount", &R::failure_count), required("failures", &R::failures));
};

template <>
struct RecordTraits<records::PreserveFinalizeResult> {
  using R = records::PreserveFinalizeResult;
  static constexpr std::string_view kName = "PreserveFinalizeResult";
  static constexpr auto kFields = std::make_tuple(required("finalPath", &R::final_path),
                                                  required("outcome", &R::outcome), required("attempts", &R::attempts));
};

template <>
struct RecordTraits<records::PreserveHoldStatus> {
  using R = records::PreserveHoldStatus;
  static constexpr std::string_view kName = "PreserveHoldStatus";
  static constexpr auto kFields =
      std::make_tuple(required("sessionId", &R::session_id), required("notebookPath", &R::notebook_path),
                      required("pending", &R::pending), required("allAcked", &R::all_acked));
};

template <>
struct RecordTraits<records::CloneBeginResult> {
  using R = records::CloneBeginResult;
  static constexpr std::string_view kName = "CloneBeginResult";
  static constexpr auto kFields =
      std::make_tuple(required("sessionId", &R::session_id), required("sourceDigest", &R::source_digest),
                      required("sourceUserVersion", &R::source_user_version));
};

template <>
struct RecordTraits<records::CloneApplyResult> {
  using R = records::CloneApplyResult;
  static constexpr std::string_view kName = "CloneApplyResult";
  static constexpr auto kFields = std::make_tuple(
      required("applied", &R::applied), required("rowsAffected", &R::rows_affected), required("skipped", &R::skipped));
};

template <>
struct RecordTraits<records::SchemaColumnInfo> {
  using R = records::SchemaColumnInfo;
  static constexpr std::string_view kName = "SchemaColumnInfo";
  // `optional` keeps the key and writes null for none, unlike the heartbeat's omitted members:
  // {"name":"id","type":"TEXT","notNull":true,"defaultValue":null,"pk":1}. A default that is an
  // empty string is written as "" and stays distinct from null.
  static constexpr auto kFields =
      std::make_tuple(required("name", &R::name), required("type", &R::type), required("notNull", &R::not_null),
                      optional("defaultValue", &R::default_value), required("pk", &R::pk));
};

template <>
struct RecordTraits<records::SchemaTableInfo> {
  using R = records::SchemaTableInfo;
  static constexpr std::string_view kName = "SchemaTableInfo";
  // The element type's field table must be declared before anything instantiates the Codec for it,
  // which is why the column's table stands above this one.
  static constexpr auto kFields = std::make_tuple(required("name", &R::name), required("columns", &R::columns));
};

template <>
struct RecordTraits<records::SchemaInfo> {
  using R = records::SchemaInfo;
  static constexpr std::string_view kName = "SchemaInfo";
  static constexpr auto kFields =
      std::make_tuple(required("userVersion", &R::user_version), required("tables", &R::tables));
};

template <>
struct RecordTraits<records::UnknownEncryptedColumn> {
  using R = records::UnknownEncryptedColumn;
  static constexpr std::string_view kName = "UnknownEncryptedColumn";
  static constexpr auto kFields = std::make_tuple(required("table", &R::table), required("stem", &R::stem),
                                                  required("nonNullCells", &R::non_null_cells));
};

template <>
struct RecordTraits<records::DbInspectReport> {
  using R = records::DbInspectReport;
  static constexpr std::string_view kName = "DbInspectReport";
  // `row_counts` becomes an object keyed by table name, such as {"notes":3,"tags":0}; a zero count
  // is still written. The two snake_case keys are part of the output format, so renaming them to
  // match their neighbours would break whoever looks them up.
  static constexpr auto kFields =
      std::make_tuple(required("schema", &R::schema), required("digest", &R::digest),
                      required("row_counts", &R::row_counts), required("trashed_note_count", &R::trashed_note_count),
                      required("trashedOriginLinkCount", &R::trashed_origin_link_count),
                      required("resScopeOrderCount", &R::res_scope_order_count), required("metaKeys", &R::meta_keys),
                      required("unknownEncryptedColumns", &R::unknown_encrypted_columns));
};

}  // namespace quillmar::json
