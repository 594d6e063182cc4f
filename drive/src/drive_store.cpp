#include "quillmar/drive/drive_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/drive/drive_delete.h"
#include "quillmar/drive/drive_rescue.h"
#include "quillmar/drive/path_segments.h"
#include "quillmar/folders/text_case.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::drive {
namespace {

using Spool = std::unique_ptr<keys::SpoolFile>;

constexpr int kIdTries = 16;

// The spool read from its start, for the streaming encryption.
class SpoolReader final : public crypto::ByteReader {
 public:
  explicit SpoolReader(keys::SpoolFile& spool) : spool_(spool) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
    auto got = spool_.read_at(at_, buf, n);
    if (!got.ok()) return got.status();
    at_ += *got;
    return *got;
  }

 private:
  keys::SpoolFile& spool_;
  std::uint64_t at_ = 0;
};

std::string last_key_segment(std::string_view key) { return std::string(key.substr(key.find_last_of('\\') + 1)); }

std::string display_name_of(DriveFileSystem& fs, const HandleState& h) {
  if (auto files = fs.files.read(); files.ok()) {
    if (auto it = (**files).find(h.path_key); it != (**files).end()) return it->second.name;
  }
  if (h.created_name) return *h.created_name;
  return last_key_segment(h.path_key);
}

struct Destination {
  std::string path;
  std::string resource_id;
  std::uint32_t shard = 0;
};

// Where a new file goes; none when it cannot be placed (the failure is not passed on).
std::optional<Destination> new_resource_destination(DriveFileSystem& fs) {
  if (!note_folder_accepts_new_resources(fs.notebook_root, fs.note_folder)) return std::nullopt;
  std::uint32_t shard = 0;
  {
    auto state = fs.shard.lock_ignoring_poison();
    if (state->fill >= fs.shard_capacity) {
      ++state->number;
      state->fill = 0;
    }
    shard = state->number;
    ++state->fill;  // stays taken even when a later step fails
  }
  const std::string dir = os::join(fs.note_folder, shard_folder_name(shard));
  if (int err = os::mkdir_errno(dir, 0755); err != 0 && err != EEXIST) return std::nullopt;
  for (int i = 0; i < kIdTries; ++i) {
    std::string id = os::random_hex(4);
    std::string path = os::join(dir, id + fs.file_extension);
    if (!os::stat_path(path).ok()) return Destination{std::move(path), std::move(id), shard};
  }
  return std::nullopt;
}

std::optional<Destination> existing_destination(DriveFileSystem& fs, const std::string& key) {
  auto files = fs.files.read();
  if (!files.ok()) return std::nullopt;
  auto it = (**files).find(key);
  if (it == (**files).end()) return std::nullopt;  // deleted meanwhile: the rescue keeps the contents
  return Destination{it->second.enc_path, {}, 0};
}

Status encrypt_into(DriveFileSystem& fs, WriteBuffer& buffer, std::uint64_t size, const std::string& dest,
                    const std::string& mime, const std::string& name) {
  if (!fs.shared.notebook_key) return Status::Error("no notebook key");
  const std::string parent = os::parent_of(dest);
  if (!parent.empty()) {
    auto st = os::stat_path(parent);
    if (!st.ok() || !st->is_dir) return Status::Error("destination folder missing");
  }
  // A destination that could not be backed up is never overwritten in place.
  os::ScopedReplaceSwitch refuse(os::ReplaceSwitch::REFUSE_UNBACKED_COPY);
  const auto key = fs.shared.notebook_key->view();
  if (auto* memory = std::get_if<MemoryBuffer>(&buffer)) {
    return crypto::write_chunk_file_from_bytes(*memory, dest, key, mime, name);
  }
  SpoolReader reader(*std::get<Spool>(buffer));
  return crypto::encrypt_reader_to_chunk_file(reader, size, dest, key, mime, name);
}

// The temporary sibling "{dest}.{16 hex}.tmp" that a failed replacement of `dest` kept, as
// its error text names it; none when the text names no such file.
std::optional<std::string> kept_temp_of(const std::string& error, const std::string& dest) {
  const std::string open = "(tmp=" + dest + ".";
  const std::size_t at = error.find(open);
  if (at == std::string::npos) return std::nullopt;
  const std::string hex = error.substr(at + open.size(), 16);
  const bool is_hex = hex.size() == 16 && records::is_lower_hex(hex);
  if (!is_hex || error.compare(at + open.size() + 16, 5, ".tmp ") != 0) return std::nullopt;
  return dest + "." + hex + ".tmp";
}

void announce_new_file(DriveFileSystem& fs, const HandleState& h, const std::optional<std::string>& display_path,
                       const Destination& dest, const std::string& name, const std::string& mime, std::uint64_t size) {
  const std::uint64_t now = filetime_now();
  {
    auto files = fs.files.write();
    if (files.ok()) {
      DriveEntry e;
      e.name = name;
      e.mime_type = mime;
      e.enc_path = dest.path;
      e.resource_id = dest.resource_id;
      e.size = size;
      e.created = e.modified = now;
      (**files).insert_or_assign(h.path_key, std::move(e));
    }
  }
  const std::string parent = notify_parent(h.path_key);
  if (parent != "\\") fs.push_rename_event({0, folder_created_record(fs, parent, std::nullopt)});
  const std::string shown = key_display_path(fs, display_path, h.path_key, name);
  queue_change_notify(fs.change_notifications, {shown, kNotifyFileName, kActionAdded});
  if (const std::string shown_parent = notify_parent(shown); shown_parent != "\\") {
    queue_change_notify(fs.change_notifications, {shown_parent, kNotifyDirName, kActionModified});
  }
  fs.push_new_file({0, folder_path_of(parent), name, size, mime, dest.resource_id, dest.shard});
}

void announce_updated_file(DriveFileSystem& fs, const HandleState& h, const std::optional<std::string>& display_path,
                           const std::string& name, std::uint64_t size) {
  std::optional<records::FileContentUpdated> updated;
  {
    auto files = fs.files.write();
    if (!files.ok()) return;
    auto it = (**files).find(h.path_key);
    if (it == (**files).end()) return;
    it->second.size = size;
    it->second.modified = filetime_now();
    updated = records::FileContentUpdated{it->second.resource_id, recorded_old_name(it->second),
                                          parent_folder_path(h.path_key), size};
  }
  queue_change_notify(fs.change_notifications, {key_display_path(fs, display_path, h.path_key, name),
                                                kNotifySize | kNotifyLastWrite, kActionModified});
  fs.push_rename_event({0, std::move(*updated)});
}

// Encrypts the handle's contents into place and announces them. `last` for the end of the
// handle: only then are contents that cannot be stored rescued and the spool closed;
// before it a failed store leaves the contents to the handle's end. Whether they are stored.
bool store(DriveFileSystem& fs, HandleState& h, const std::optional<std::string>& display_path, bool last) {
  auto* spool = std::get_if<Spool>(&h.write_buffer);
  const bool close_spool = last && spool != nullptr;
  if (h.is_dir || h.kept || std::holds_alternative<std::monostate>(h.write_buffer)) {
    if (close_spool) (*spool)->close();
    return true;
  }
  fs.shared.cleanup_count->fetch_add(1);
  const std::string name = display_name_of(fs, h);
  const std::string mime = resource_mime_type(name);
  const std::uint64_t size = std::holds_alternative<MemoryBuffer>(h.write_buffer)
                                 ? std::get<MemoryBuffer>(h.write_buffer).size()
                                 : std::get<Spool>(h.write_buffer)->len();
  auto dest = h.is_new ? new_resource_destination(fs) : existing_destination(fs, h.path_key);
  // A new file is in the journal before its encrypted file exists: a crash at any point
  // after the file is written leaves its record for the next mount.
  if (dest && h.is_new) {
    begin_journal_new_file(
        fs.shared, {0, folder_path_of(notify_parent(h.path_key)), name, size, mime, dest->resource_id, dest->shard});
  }
  const Status stored =
      dest ? encrypt_into(fs, h.write_buffer, size, dest->path, mime, name) : Status::Error("no destination");
  if (stored.ok()) {
    (void)os::fault_point("drive.store.written");
    if (dest && h.is_new) end_journal_new_file(fs.shared, dest->resource_id);
    if (h.is_new) {
      announce_new_file(fs, h, display_path, *dest, name, mime, size);
      // From now on the handle changes the resource it made.
      h.is_new = false;
      h.created_name.reset();
    } else {
      announce_updated_file(fs, h, display_path, name, size);
    }
    h.kept = true;
    h.wrote = false;
    // The records are on disk before the close ends.
    sync_drive_journal(fs.shared);
    (void)os::fault_point("drive.store.announced");
  } else {
    if (dest && h.is_new) end_journal_new_file(fs.shared, dest->resource_id);
    sync_drive_journal(fs.shared);
    if (last && rescue_unencrypted_file(fs, name, h.write_buffer) && dest) {
      // A failed replacement keeps its encrypted temporary file beside the note's resources,
      // where nothing would ever use or remove it; the rescue now holds those contents.
      if (auto temp = kept_temp_of(stored.message(), dest->path)) (void)os::remove_file(*temp);
    } else if (!last && dest) {
      if (auto temp = kept_temp_of(stored.message(), dest->path)) (void)os::remove_file(*temp);
    }
  }
  fs.shared.cleanup_count->fetch_sub(1);
  if (close_spool) (*spool)->close();
  return stored.ok();
}

}  // namespace

std::string resource_mime_type(const std::string& display_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  }};
  const std::string lower = folders::unicode_lower(display_name);
  const std::string ext = lower.substr(lower.find_last_of('.') + 1);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

bool note_folder_accepts_new_resources(const std::string& notebook_root, const std::string& note_folder) {
  if (!records::is_valid_utf8(notebook_root) || !records::is_valid_utf8(note_folder)) return false;
  if (!crypto::path_under_root(notebook_root, note_folder)) return false;
  auto marked = crypto::notebook_marker_exists(notebook_root);
  if (!marked.ok() || !*marked) return false;
  return os::is_dir(note_folder);
}

bool handle_has_changes(FileContext& ctx) {
  auto guard = ctx.state.lock_ignoring_poison();
  return !guard->is_dir && !guard->cleaned_up && !guard->kept &&
         !std::holds_alternative<std::monostate>(guard->write_buffer);
}

bool drive_flush(DriveFileSystem& fs, FileContext& ctx) {
  auto guard = ctx.state.lock_ignoring_poison();
  if (guard->cleaned_up) return true;
  // A handle that only emptied or made its file waits for its end: a shell closes its own
  // descriptor of `> file` before the command writes through the copy.
  if (!guard->wrote) return guard->kept || std::holds_alternative<std::monostate>(guard->write_buffer);
  return store(fs, *guard, std::nullopt, false);
}

void drive_cleanup(DriveFileSystem& fs, FileContext& ctx, const std::optional<std::string>& display_path, bool del) {
  if (del) {
    drive_cleanup_delete(fs, ctx, display_path);
    sync_drive_journal(fs.shared);
    return;
  }
  // Cleanup runs even on a handle whose lock once saw an exception.
  auto guard = ctx.state.lock_ignoring_poison();
  guard->cleaned_up = true;
  (void)store(fs, *guard, display_path, true);
}

}  // namespace quillmar::drive
