#include "quillmar/drive/drive_journal.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/held_events_aad.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/drive/held_events.h"
#include "quillmar/drive/path_segments.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/wipe.h"
#include "quillmar/records/record.h"

namespace quillmar::drive {
namespace {

constexpr std::uint64_t kMaxJournalBytes = 256ULL * 1024 * 1024;

using Kinds = decltype(records::RenameEvent::change);

template <std::size_t I = 0>
Status read_change(const Json& value, const std::string& type, Kinds& out) {
  if constexpr (I == std::variant_size_v<Kinds>) {
    return Status::Error("unknown record type \"" + type + "\"");
  } else {
    using K = std::variant_alternative_t<I, Kinds>;
    if (json::RecordTraits<K>::kName != type) return read_change<I + 1>(value, type, out);
    auto kind = json::read_value<K>(value);
    if (!kind.ok()) return kind.status();
    out = std::move(*kind);
    return Status::Ok();
  }
}

Result<std::vector<records::RenameEvent>> read_rename_events(const Json& list) {
  if (!list.is_array()) return Status::Error("renameEvents is no list");
  std::vector<records::RenameEvent> out;
  for (const Json& item : list) {
    if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) {
      return Status::Error("a record without type");
    }
    records::RenameEvent e;
    QM_ASSIGN_OR_RETURN(e.seq, json::read_value<std::uint64_t>(item.value("seq", Json(0))));
    QM_TRY(read_change(item, item["type"].get<std::string>(), e.change));
    out.push_back(std::move(e));
  }
  return out;
}

Result<HeldMountCtx> read_ctx(const Json& v) {
  if (!v.is_object()) return Status::Error("ctx is no object");
  auto text = [&](const char* key) -> Result<std::string> {
    return json::read_value<std::string>(v.value(key, Json()));
  };
  auto optional = [&](const char* key) -> Result<std::optional<std::string>> {
    return json::read_value<std::optional<std::string>>(v.value(key, Json()));
  };
  HeldMountCtx c;
  QM_ASSIGN_OR_RETURN(c.note_id, text("noteId"));
  QM_ASSIGN_OR_RETURN(c.notebook_id, text("notebookId"));
  QM_ASSIGN_OR_RETURN(c.note_folder, text("noteFolder"));
  QM_ASSIGN_OR_RETURN(c.notebook_root, text("notebookRoot"));
  QM_ASSIGN_OR_RETURN(c.file_extension, text("fileExtension"));
  QM_ASSIGN_OR_RETURN(c.note_path, optional("notePath"));
  QM_ASSIGN_OR_RETURN(c.mounted_source, optional("mountedSource"));
  return c;
}

std::int64_t now_ms() {
  const std::int64_t nanos = os::clock().wall_nanos();
  return nanos < 0 ? 0 : nanos / 1000000;
}

// Writes the journal from the queues as they are now; the caller holds its mutex.
void write_journal(const DriveShared& shared, DriveJournal& journal) REQUIRES(journal.mu) {
  records::DrainResult held{copy_new_files(*shared.queues), copy_rename_events(*shared.queues)};
  // A file still being stored is named after those queued; the replay takes it only when
  // its encrypted file is whole on disk.
  held.new_files.insert(held.new_files.end(), journal.storing.begin(), journal.storing.end());
  if (held.new_files.empty() && held.rename_events.empty()) {
    remove_drive_journal(journal);
    return;
  }
  std::shared_ptr<const crypto::SecretBytes> key = shared.notebook_key;
  if (!key) return;  // the key went: the held-events path keeps the records now
  auto file = seal_records(journal.notebook_id, journal.ctx, held, now_ms(), *key);
  Status written = file.ok() ? os::create_dirs(os::parent_of(journal.path), 0700) : file.status();
  if (written.ok()) written = os::atomic_write_file(journal.path, held_events_file_text(*file), ".tmp", 0600);
  if (!written.ok()) {
    fmt::print(stderr, "[WinFspDrive] journal: 未確認の変更記録を書けない（{}）：{} 件\n", written.message(),
               held.new_files.size() + held.rename_events.size());
  }
}

std::string ancestor_key_of(const std::vector<std::string_view>& pieces, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    key += '\\';
    key += pieces[i];
  }
  return key;
}

// The file key a replayed new file takes: its own name, or the first "_n" form still free.
std::optional<std::pair<std::string, std::string>> free_key(const FileMap& files, const FolderMap& folders,
                                                            const std::string& folder, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  for (int n = 0; n <= 999; ++n) {
    std::string candidate = n == 0  ? name
                            : split ? name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot)
                                    : name + "_" + std::to_string(n);
    std::string key = file_key_for(folder, candidate);
    if (!files.contains(key) && !folders.contains(key)) return std::pair{std::move(key), std::move(candidate)};
  }
  return std::nullopt;
}

// Puts a stored file of an earlier run back into the view; false when it is not there.
bool restore_entry(DriveFileSystem& fs, const records::NewFileInfo& info) {
  if (info.resource_id.empty() || info.resource_id.find('/') != std::string::npos ||
      holds_dot_segment(info.resource_id) || holds_dot_segment(info.virtual_path) ||
      holds_dot_segment(info.file_name)) {
    return false;
  }
  const std::string enc_path =
      os::join(os::join(fs.note_folder, shard_folder_name(info.res_shard_num)), info.resource_id + fs.file_extension);
  auto st = os::stat_path(enc_path);
  if (!st.ok() || !st->is_regular) return false;
  auto files = fs.files.write();
  if (!files.ok()) return false;
  auto folders = fs.folders.write();
  if (!folders.ok()) return false;
  const auto pieces = collect_nonempty_path_segments(info.virtual_path, '/');
  for (std::size_t i = 1; i <= pieces.size(); ++i) {
    std::string key = ancestor_key_of(pieces, i);
    if (!(**folders).contains(key)) (**folders).emplace(key, std::string(pieces[i - 1]));
  }
  auto slot = free_key(**files, **folders, info.virtual_path, info.file_name);
  if (!slot) return false;
  DriveEntry e;
  e.name = slot->second;
  if (e.name != info.file_name) e.orig_name = info.file_name;
  e.mime_type = info.mime_type;
  e.enc_path = enc_path;
  e.resource_id = info.resource_id;
  e.size = info.size;
  e.created = e.modified = filetime_from_ms(st->mtime_nanos / 1000000);
  (**files).insert_or_assign(std::move(slot->first), std::move(e));
  return true;
}

void set_aside(const std::string& path, const std::string& why) {
  fmt::print(stderr, "[WinFspDrive] journal: 読めない記録を退避（{}）\n", why);
  for (int n = 1; n <= 999; ++n) {
    const std::string aside = path + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
    if (os::rename_noreplace(path, aside).ok()) return;
  }
}

}  // namespace

void note_journal_change(const DriveShared& shared) {
  if (shared.journal) shared.journal->dirty.store(true);
}

void sync_drive_journal(const DriveShared& shared) {
  if (!shared.journal) return;
  DriveJournal& journal = *shared.journal;
  MutexLock lock(journal.mu);
  if (!journal.dirty.exchange(false)) return;
  write_journal(shared, journal);
}

void begin_journal_new_file(const DriveShared& shared, records::NewFileInfo info) {
  if (!shared.journal) return;
  DriveJournal& journal = *shared.journal;
  MutexLock lock(journal.mu);
  journal.storing.push_back(std::move(info));
  journal.dirty.store(false);
  write_journal(shared, journal);
}

void end_journal_new_file(const DriveShared& shared, const std::string& resource_id) {
  if (!shared.journal) return;
  DriveJournal& journal = *shared.journal;
  MutexLock lock(journal.mu);
  std::erase_if(journal.storing, [&](const records::NewFileInfo& i) { return i.resource_id == resource_id; });
  journal.dirty.store(true);  // written by the sync that follows the store
}

void remove_drive_journal(DriveJournal& journal) {
  if (!os::exists(journal.path)) return;
  if (os::remove_file(journal.path).ok()) (void)os::fsync_dir(os::parent_of(journal.path));
}

std::string drive_journal_path(const std::string& dir, const std::string& notebook_id, const std::string& note_folder) {
  const auto digest = crypto::sha256(crypto::as_bytes(note_folder));
  const std::string hex = crypto::encode_hex(crypto::ByteView(digest.data(), 8));
  return os::join(dir, notebook_id_file_form(notebook_id) + "_" + hex + ".json");
}

Result<HeldEventsContents> open_held_events_text(std::string_view text, const std::string& notebook_id,
                                                 const crypto::SecretBytes& key) {
  QM_ASSIGN_OR_RETURN(Json outer, json::parse(text));
  if (!outer.is_object() || outer.value("kind", Json()) != "winfsp-held-events") {
    return Status::Error("not a held-events file");
  }
  if (outer.value("v", Json()) != 2 || outer.value("notebookId", Json()) != notebook_id) {
    return Status::Error("sealed for another notebook or version");
  }
  QM_ASSIGN_OR_RETURN(records::EncryptedBlob sealed, crypto::encrypted_blob_from_value(outer.value("sealed", Json())));
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes plain,
                      crypto::decrypt_blob_with_aad(sealed, key.view(), crypto::held_events_aad(notebook_id)));
  auto payload = json::parse(crypto::as_text(plain.view()));
  if (!payload.ok()) return payload.status();
  if (!payload->is_object()) return Status::Error("payload is no object");
  HeldEventsContents out;
  QM_ASSIGN_OR_RETURN(out.ctx, read_ctx(payload->value("ctx", Json())));
  QM_ASSIGN_OR_RETURN(out.held.new_files,
                      json::read_value<std::vector<records::NewFileInfo>>(payload->value("newFiles", Json::array())));
  QM_ASSIGN_OR_RETURN(out.held.rename_events, read_rename_events(payload->value("renameEvents", Json::array())));
  return out;
}

std::size_t replay_drive_journal(DriveFileSystem& fs, DriveJournal& journal,
                                 const std::vector<records::ResourceMeta>& metas) {
  if (!os::exists(journal.path)) return 0;
  auto text = os::read_file_limited(journal.path, kMaxJournalBytes);
  if (!text.ok()) {
    set_aside(journal.path, text.status().message());
    return 0;
  }
  if (!fs.shared.notebook_key) return 0;
  auto contents = open_held_events_text(*text, journal.notebook_id, *fs.shared.notebook_key);
  os::wipe_string(*text);
  if (!contents.ok()) {
    set_aside(journal.path, contents.status().message());
    return 0;
  }
  if (contents->ctx.note_folder != journal.ctx.note_folder) {
    set_aside(journal.path, "another note folder");
    return 0;
  }
  std::unordered_set<std::string> known;
  for (const auto& meta : metas) known.insert(meta.id);
  // Both queues again in the order of their old numbers.
  std::map<std::uint64_t, std::variant<records::NewFileInfo, records::RenameEvent>> ordered;
  std::uint64_t fallback = UINT64_MAX / 2;
  for (auto& info : contents->held.new_files) {
    // The interface lists the resource already: it applied the record before the crash.
    if (known.contains(info.resource_id) || !restore_entry(fs, info)) continue;
    known.insert(info.resource_id);
    ordered.emplace(info.seq != 0 ? info.seq : ++fallback, std::move(info));
  }
  for (auto& event : contents->held.rename_events) {
    ordered.emplace(event.seq != 0 ? event.seq : ++fallback, std::move(event));
  }
  for (auto& [seq, item] : ordered) {
    if (auto* info = std::get_if<records::NewFileInfo>(&item)) {
      fs.push_new_file(std::move(*info));
    } else {
      fs.push_rename_event(std::move(std::get<records::RenameEvent>(item)));
    }
  }
  note_journal_change(fs.shared);
  sync_drive_journal(fs.shared);
  if (!ordered.empty()) {
    fmt::print(stderr, "[WinFspDrive] journal: 前回の未確認の変更記録を再送 {} 件\n", ordered.size());
  }
  return ordered.size();
}

}  // namespace quillmar::drive
