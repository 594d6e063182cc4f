#pragma once
// Key material and unlock records exchanged with the key commands.
//
// No record here holds an unwrapped key: keys travel only wrapped, as `EncryptedBlob`s,
// and key creation answers with the token under which the new recovery key waits to be
// shown, never the key. `EncryptedBlob` takes any two texts; decoding the hexadecimal and
// checking lengths is the decryption's job, so a malformed blob reads fine and is refused
// when it is opened. Lineage values are carried as JSON values unchecked; the unlock code
// looks inside them. Result records are write-only and use snake_case keys, except
// `PendingRecoveryEntry` (camelCase). Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/record.h"

namespace quillmar::records {

// One AES-256-GCM value: `nonce` (12 bytes) and `ciphertext` (with its 16-byte tag), both
// as lower-case hexadecimal text.
struct EncryptedBlob {
  std::string nonce;
  std::string ciphertext;
};

// Argon2id costs: memory in KiB, passes, parallelism. Ranges are checked by the unlock code.
struct Argon2ParamsInput {
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
};

// What a candidate unlock re-checks its wrap against. Every member may be absent; null
// stands for none in `main_wrap`, `main_lineage` and each element of `accept_lineages`.
struct KeyWrapLineageRecheck {
  std::optional<EncryptedBlob> main_wrap;
  std::optional<Json> main_lineage;
  std::vector<std::optional<Json>> accept_lineages;
};

// The newest notebook information for a superseded check; `info` may be the value null.
struct KeyWrapNewestCheck {
  std::uint32_t index = 0;
  Json info;
};

struct CandidateUnlockResult {
  bool accepted = false;
  std::uint32_t index = 0;
};

struct SupersededCheckResult {
  bool accepted = false;
  std::uint32_t index = 0;
  bool superseded = false;
};

// The key members double as the member names of a notebook info's `encryption` object.
struct CreatedNotebookKey {
  std::string salt;  // 16 bytes as hexadecimal
  Argon2ParamsInput argon2_params;
  EncryptedBlob password_wrapped_key;
  EncryptedBlob recovery_wrapped_key;
  EncryptedBlob verify_blob;
  std::string recovery_display_token;
};

struct RegeneratedRecoveryKey {
  EncryptedBlob recovery_wrapped_key;
  std::string recovery_display_token;
};

struct ChangedPasswordWrap {
  EncryptedBlob new_password_wrapped_key;
};

struct NotebookKeyHolders {
  std::string notebook_id;
  std::vector<std::string> labels;  // windows holding the notebook's key
};

struct PendingRecoveryEntry {
  std::string token;
  std::string notebook_id;
  std::uint64_t minutes_ago = 0;
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::EncryptedBlob> {
  using R = records::EncryptedBlob;
  static constexpr std::string_view kName = "EncryptedBlob";
  static constexpr auto kFields = std::make_tuple(required("nonce", &R::nonce), required("ciphertext", &R::ciphertext));
};

template <>
struct RecordTraits<records::Argon2ParamsInput> {
  using R = records::Argon2ParamsInput;
  static constexpr std::string_view kName = "Argon2ParamsInput";
  static constexpr auto kFields =
      std::make_tuple(required("m_cost", &R::m_cost), required("t_cost", &R::t_cost), required("p_cost", &R::p_cost));
};

template <>
struct RecordTraits<records::KeyWrapLineageRecheck> {
  using R = records::KeyWrapLineageRecheck;
  static constexpr std::string_view kName = "KeyWrapLineageRecheck";
  static constexpr auto kFields =
      std::make_tuple(optional("mainWrap", &R::main_wrap), defaulted("mainLineage", &R::main_lineage),
                      defaulted("acceptLineages", &R::accept_lineages));
};

template <>
struct RecordTraits<records::KeyWrapNewestCheck> {
  using R = records::KeyWrapNewestCheck;
  static constexpr std::string_view kName = "KeyWrapNewestCheck";
  static constexpr auto kFields = std::make_tuple(required("index", &R::index), required("info", &R::info));
};

template <>
struct RecordTraits<records::CandidateUnlockResult> {
  using R = records::CandidateUnlockResult;
  static constexpr std::string_view kName = "CandidateUnlockResult";
  static constexpr auto kFields = std::make_tuple(required("accepted", &R::accepted), required("index", &R::index));
};

template <>
struct RecordTraits<records::SupersededCheckResult> {
  using R = records::SupersededCheckResult;
  static constexpr std::string_view kName = "SupersededCheckResult";
  static constexpr auto kFields = std::make_tuple(required("accepted", &R::accepted), required("index", &R::index),
                                                  required("superseded", &R::superseded));
};

template <>
struct RecordTraits<records::CreatedNotebookKey> {
  using R = records::CreatedNotebookKey;
  static constexpr std::string_view kName = "CreatedNotebookKey";
  static constexpr auto kFields = std::make_tuple(
      required("salt", &R::salt), required("argon2_params", &R::argon2_params),
      required("password_wrapped_key", &R::password_wrapped_key),
      required("recovery_wrapped_key", &R::recovery_wrapped_key), required("verify_blob", &R::verify_blob),
      required("recovery_display_token", &R::recovery_display_token));
};

template <>
struct RecordTraits<records::RegeneratedRecoveryKey> {
  using R = records::RegeneratedRecoveryKey;
  static constexpr std::string_view kName = "RegeneratedRecoveryKey";
  static constexpr auto kFields = std::make_tuple(required("recovery_wrapped_key", &R::recovery_wrapped_key),
                                                  required("recovery_display_token", &R::recovery_display_token));
};

template <>
struct RecordTraits<records::ChangedPasswordWrap> {
  using R = records::ChangedPasswordWrap;
  static constexpr std::string_view kName = "ChangedPasswordWrap";
  static constexpr auto kFields = std::make_tuple(required("new_password_wrapped_key", &R::new_password_wrapped_key));
};

template <>
struct RecordTraits<records::NotebookKeyHolders> {
  using R = records::NotebookKeyHolders;
  static constexpr std::string_view kName = "NotebookKeyHolders";
  static constexpr auto kFields =
      std::make_tuple(required("notebook_id", &R::notebook_id), required("labels", &R::labels));
};

template <>
struct RecordTraits<records::PendingRecoveryEntry> {
  using R = records::PendingRecoveryEntry;
  static constexpr std::string_view kName = "PendingRecoveryEntry";
  static constexpr auto kFields = std::make_tuple(required("token", &R::token), required("notebookId", &R::notebook_id),
                                                  required("minutesAgo", &R::minutes_ago));
};

}  // namespace quillmar::json
