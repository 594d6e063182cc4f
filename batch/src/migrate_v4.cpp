#include "quillmar/batch/migrate_v4.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "confined_dest.h"
#include "quillmar/batch/batch_state.h"
#include "quillmar/batch/pool.h"
#include "quillmar/batch/progress.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/preserve/staging_verify.h"
#include "quillmar/records/events.h"
#include "quillmar/records/utf8.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::batch {

namespace {

using crypto::SecretBytes;
using records::StagingVerifyFailureKind;
using shell::Invocation;
using shell::Reply;

constexpr PoolTexts kMigrateTexts{"{}件の移行に失敗:\n{}", "mutex poisoned: migrate_v4 errors",
                                  "migrate_v4 parallel task panicked"};
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::size_t kWriterHexDigits = 16;

template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "[migrate_v4] {}\n", fmt::format(format, std::forward<Args>(args)...));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// "res_" and at least four ASCII digits, nothing else.
bool is_shard_folder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "res_";
  if (name.size() < kPrefix.size() + 4 || name.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<StagingVerifyFailureKind> verify_failure(const std::string& path, crypto::ByteView key) {
  return preserve::verify_staging_file(path, key, std::nullopt).failure;
}

// Whether the orphan `tmp` may go; when it must stay, the reason why.
std::optional<std::string> reason_to_keep(const std::string& tmp, const std::optional<std::string>& target,
                                          crypto::ByteView key) {
  if (!records::is_valid_utf8(tmp)) return std::string("tmp パスを文字列にできない");
  // The part after the last "/", as written: a target ending in "/" or ".." has none.
  const std::string name = target ? target->substr(target->rfind('/') + 1) : std::string();
  if (name.empty() || name == "." || name == "..") return std::string("原本のファイル名が空");
  if (auto kind = verify_failure(*target, key)) {
    return fmt::format("原本が完全でない・判定不能 ({})", records::staging_verify_kind_name(*kind));
  }
  auto head = os::read_file_prefix(*target, 3, /*no_follow=*/true);
  if (!head.ok() || head->bytes.size() < 3) return std::string("原本のバージョンを読めない");
  const auto version = static_cast<unsigned char>(head->bytes[2]);
  if (version == 2 || version == 3) return std::nullopt;
  if (version != 4) return fmt::format("原本のバージョンが想定外 ({})", version);
  auto tmp_kind = verify_failure(tmp, key);
  if (!tmp_kind) return std::string("原本・tmp ともに完全な v4（新しい内容の可能性）");
  switch (*tmp_kind) {
    case StagingVerifyFailureKind::kMalformed:
    case StagingVerifyFailureKind::kIncomplete:
    case StagingVerifyFailureKind::kChunkAuthFailed:
      return std::nullopt;
    default:
      return fmt::format("tmp が判定不能 ({})", records::staging_verify_kind_name(*tmp_kind));
  }
}

// Deletes the orphan, or keeps it and remembers its target.
void judge_orphan(const std::string& tmp, crypto::ByteView key, std::set<std::string>& kept) {
  const std::optional<std::string> target = orphan_tmp_target_path(tmp);
  if (auto reason = reason_to_keep(tmp, target, key)) {
    log_line("孤児 .tmp を残置: {}: {}", tmp, *reason);
    if (target) kept.insert(*target);
    return;
  }
  if (int err = os::unlink_errno(tmp); err != 0)
    log_line("孤児 .tmp の削除に失敗（残置）: {}: {}", tmp, os::error_text(err));
}

void walk_shard_folder(const os::DirListing& data, const std::string& shard, const std::string& shard_path,
                       crypto::ByteView key, std::vector<std::string>& candidates, std::set<std::string>& kept) {
  auto listing = data.open_child(shard, os::FollowLinks::kNo);
  if (!listing.ok()) return;
  os::DirListing::Entry e;
  for (;;) {
    const os::DirListing::Step step = listing->next(e, os::FollowLinks::kNo);
    if (step == os::DirListing::Step::kEnd) return;
    if (step != os::DirListing::Step::kEntry || !e.is_regular || !records::is_valid_utf8(e.name)) continue;
    const std::string path = shard_path + "/" + e.name;
    if (ends_with(e.name, kTmpSuffix)) {
      judge_orphan(path, key, kept);
    } else if (e.name.front() != '.' && !ends_with(e.name, ".bak") && records::is_valid_utf8(path)) {
      candidates.push_back(path);
    }
  }
}

// The candidates of every note folder in order, after the orphans have been settled.
std::vector<std::string> check_v4_orphan_tmp(const std::vector<std::string>& folders, crypto::ByteView key) {
  std::vector<std::string> candidates;
  std::set<std::string> kept;
  for (const std::string& folder : folders) {
    const std::string data_path = os::join(folder, "._data");
    // Reached through a link it may lie outside the notebook: nothing there is looked at
    // or removed.
    if (!folder_is_confined(data_path)) continue;
    auto data = os::DirListing::open(data_path);
    if (!data.ok()) continue;
    os::DirListing::Entry e;
    for (;;) {
      const os::DirListing::Step step = data->next(e, os::FollowLinks::kNo);
      if (step == os::DirListing::Step::kEnd) break;
      if (step != os::DirListing::Step::kEntry || !e.is_dir || !records::is_valid_utf8(e.name) ||
          !is_shard_folder_name(e.name)) {
        continue;
      }
      walk_shard_folder(*data, e.name, data_path + "/" + e.name, key, candidates, kept);
    }
  }
  if (!kept.empty()) exclude_kept_targets(candidates, kept);
  return candidates;
}

// The whole plaintext of a version 2 or 3 file held in `file`, into `plain` (the worker's
// buffer, holding nothing secret on entry), each chunk opened straight into its place.
Status decrypt_whole_into(const std::string& file, const crypto::ChunkFileHeader& header, crypto::ByteView key,
                          crypto::Bytes& plain) {
  const crypto::ByteView bytes = crypto::as_bytes(file);
  // The size is not yet authenticated: it must fit in the file before it sizes a buffer.
  QM_TRY(crypto::check_plain_size_fits(header, bytes.size()));
  try {
    plain.resize(static_cast<std::size_t>(header.plain_size));
  } catch (const std::bad_alloc&) {
    return Status::Error(fmt::format("メモリ確保エラー: {} バイト", header.plain_size));
  }
  // When the records' lengths add up to the header's size (every file our writers made),
  // they are opened side by side; otherwise one by one, so that the first chunk that does
  // not fit is told in its order.
  std::uint64_t total = 0;
  bool lengths_known = true;
  for (std::uint32_t i = 0; i < header.chunk_count && lengths_known; ++i) {
    auto n = crypto::chunk_length_in_buffer(bytes, header, i);
    lengths_known = n.ok();
    if (n.ok()) total += *n;
  }
  if (lengths_known && total == header.plain_size) return crypto::decrypt_chunks_in_buffer(bytes, header, key, plain);
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < header.chunk_count; ++i) {
    QM_ASSIGN_OR_RETURN(std::size_t n, crypto::chunk_length_in_buffer(bytes, header, i));
    if (n > plain.size() - at) {
      // Too long for the header's size: that chunk's own failure is still told first.
      QM_ASSIGN_OR_RETURN(crypto::Bytes chunk, crypto::decrypt_chunk_in_buffer(bytes, header, key, i));
      crypto::wipe(chunk);
      return Status::Error(fmt::format("チャンク{}: 平文サイズがヘッダーと一致しません", i));
    }
    QM_TRY(crypto::decrypt_chunk_in_buffer_into(bytes, header, key, i, plain.data() + at).status());
    at += n;
  }
  if (at != plain.size()) return Status::Error("平文サイズがヘッダーと一致しません");
  return Status::Ok();
}

// The file in one read at its size into `bytes` (a file that shrinks meanwhile gives what
// is there); 0 or the errno.
int read_whole(const std::string& path, std::string& bytes) {
  auto file = os::File::open(path, os::File::Access::kRead);
  if (!file.ok()) return file.error();
  auto size = file->size();
  if (!size.ok()) return size.error();
  try {
    bytes.resize(static_cast<std::size_t>(*size));
  } catch (const std::bad_alloc&) {
    return ENOMEM;  // that file fails, not the job
  }
  auto got = file->read_at(0, bytes.data(), bytes.size());
  if (!got.ok()) return got.error();
  bytes.resize(*got);
  return 0;
}

// True when the file at `path` (read and written there) was rewritten, false when it is
// not a version 2 or 3 chunk file.
Result<bool> migrate_at(const std::string& path, crypto::ByteView key) {
  // A version 2 or 3 file laid out as our writers lay it streams: its records are read,
  // opened and sealed again on the chunk pipeline. Any other is read whole and decrypted
  // first.
  QM_ASSIGN_OR_RETURN(bool resealed, crypto::reseal_chunk_file_at(path, 3, key, path, key, std::nullopt));
  if (resealed) return true;
  // Each worker keeps its read buffer from file to file: fresh pages for every file cost
  // more than the reading itself.
  thread_local std::string file;
  thread_local struct Plain {
    crypto::Bytes bytes;
    ~Plain() { crypto::wipe(bytes); }
  } plain;
  if (int err = read_whole(path, file); err != 0)
    return Status::IoError("ファイル読み込みエラー: " + os::error_text(err));
  if (file.size() < 3 || file[0] != 'K' || file[1] != 'Q' || (file[2] != 2 && file[2] != 3)) return false;
  QM_ASSIGN_OR_RETURN(crypto::ChunkFileHeader header, crypto::parse_chunk_file_header(crypto::as_bytes(file), key));
  Status st = decrypt_whole_into(file, header, key, plain.bytes);
  if (st.ok()) st = crypto::write_chunk_file_from_bytes(plain.bytes, path, key, header.mime, header.original_name);
  // Wiped over its size, which the next file of that size reuses without filling it again.
  crypto::wipe(plain.bytes.data(), plain.bytes.size());
  QM_TRY(st);
  return true;
}

// migrate_at in the file's folder as opened below the folder it is confined to
// (confining_root), so that a link on the way, present or swapped in, is never followed.
Result<bool> migrate_file_to_v4(const std::string& path, crypto::ByteView key) {
  QM_ASSIGN_OR_RETURN(os::ConfinedTarget target, open_confined_dest(path, os::MissingFolders::kRefuse, kTmpWriteError));
  auto done = migrate_at(target.path(), key);
  if (!done.ok()) return restated(done.status(), target, path);
  return done;
}

// The blocking body: the walk, then the pool; per-file failures and a cancel end in success.
Status migrate_v4_blocking(const std::vector<std::string>& folders, const SecretBytes& key_text,
                           const std::atomic<bool>& cancel, const EmitFn& emit) {
  QM_ASSIGN_OR_RETURN(SecretBytes key, resources::decode_notebook_key_text(key_text));
  const std::vector<std::string> candidates = check_v4_orphan_tmp(folders, key);
  if (candidates.empty()) return Status::Ok();

  WorkerThrottle throttle(emit, records::kMigrateV4Progress, candidates.size());
  const auto migrate_one = [&](const std::string& path) {
    if (auto done = migrate_file_to_v4(path, key); !done.ok()) {
      log_line("スキップ（移行失敗）: {}: {}", path, done.status().message());
    }
    throttle.item_done();
    return Status::Ok();
  };
  // The pool's own channel carries nothing here: the workers keep the throttle.
  const ProgressSender no_channel(nullptr);
  Status s = run_pool(
      candidates, migrate_one, [](const std::string& path) -> const std::string& { return path; }, &cancel, no_channel,
      kMigrateTexts);
  if (!s.ok() && s.message().rfind(kPoolBuildFailed, 0) == 0) return s;
  throttle.finish();
  if (!s.ok() && s.message() != kCancelled) return s;
  return Status::Ok();
}

Reply batch_migrate_resources_to_v4(Invocation& inv) {
  QM_PATH_ARG(std::vector<std::string>, folders, inv, "noteFolderPaths");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(SecretBytes key_text,
                      resources::resolve_notebook_key_text(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  BatchCancelState& cancel = inv.state<BatchCancelState>();
  clear_cancel(cancel);
  const EmitFn emit = [&app = inv.app()](const std::string& event, const std::string& payload) {
    app.emit_all(event, payload);
  };
  QM_TRY(run_job_body(inv.app().runtime(), shell::kBlockingFailedBatch, {},
                      [&] { return migrate_v4_blocking(folders, key_text, cancel.cancel, emit); }));
  return shell::null_reply();
}

}  // namespace

std::optional<std::string> orphan_tmp_target_path(std::string_view tmp_path) {
  if (!ends_with(tmp_path, kTmpSuffix)) return std::nullopt;
  const std::string_view stem = tmp_path.substr(0, tmp_path.size() - kTmpSuffix.size());
  const std::size_t dot = stem.rfind('.');
  if (dot != std::string_view::npos && stem.size() - dot - 1 == kWriterHexDigits &&
      is_lower_hex(stem.substr(dot + 1))) {
    return std::string(stem.substr(0, dot));
  }
  return std::string(stem);
}

void exclude_kept_targets(std::vector<std::string>& candidates, const std::set<std::string>& kept) {
  std::erase_if(candidates, [&kept](const std::string& path) {
    if (!kept.contains(path)) return false;
    log_line(".tmp を残置したため今回は移行しない: {}", path);
    return true;
  });
}

void register_migrate_v4_commands(shell::CommandTable& table) {
  table.add_async("batch_migrate_resources_to_v4", batch_migrate_resources_to_v4);
}

}  // namespace quillmar::batch
