#include "quillmar/drive/drive_handles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "chunk_read_ahead.h"
#include "quillmar/platform/files.h"

namespace quillmar::drive {
namespace {

bool is_root_key(const std::string& key) { return key.empty() || key == "\\"; }

using SizeAndTime = std::optional<std::pair<std::uint64_t, std::int64_t>>;

struct HeaderRead {
  crypto::ChunkFileHeader header;
  std::unique_ptr<crypto::FileReader> file;
  std::optional<os::FileStamp> stamp;
};

std::optional<os::FileStamp> stamp_of(const std::string& path) {
  auto st = os::stat_path(path);
  if (!st.ok()) return std::nullopt;
  return *st;
}

SizeAndTime size_and_time(const std::optional<os::FileStamp>& st) {
  if (!st) return std::nullopt;
  return std::make_pair(st->size, st->mtime_nanos);
}

std::optional<HeaderRead> read_resource_header(DriveFileSystem& fs, const std::string& enc_path) {
  if (!fs.shared.notebook_key) return std::nullopt;
  auto file = crypto::FileReader::open(enc_path);
  if (!file.ok()) return std::nullopt;
  auto header = crypto::read_chunk_file_header(**file, fs.shared.notebook_key->view());
  if (!header.ok()) return std::nullopt;
  return HeaderRead{std::move(*header), std::move(*file), stamp_of(enc_path)};
}

// Stores the header's size and the file's stat into the entry while it still names the
// same encrypted file; answers the entry's display name.
std::optional<std::string> refresh_entry_stat(DriveFileSystem& fs, const std::string& key, const std::string& enc_path,
                                              std::uint64_t plain_size, SizeAndTime stat) {
  auto files = fs.files.write();
  if (!files.ok()) return std::nullopt;
  auto it = (**files).find(key);
  if (it == (**files).end() || it->second.enc_path != enc_path) return std::nullopt;
  it->second.size = plain_size;
  it->second.enc_stat = stat;
  return it->second.name;
}

}  // namespace

void load_pending_header(DriveFileSystem& fs, HandleState& h) {
  h.header_pending = false;
  h.parsed_header.reset();
  if (!h.enc_path) return;
  auto read = read_resource_header(fs, *h.enc_path);
  if (!read) return;
  auto name = refresh_entry_stat(fs, h.path_key, *h.enc_path, read->header.plain_size, size_and_time(read->stamp));
  if (read->header.plain_size == h.size_at_open) {
    h.parsed_header = std::move(read->header);
    forget_resource_reads(h);
    h.enc_file = std::move(read->file);
    return;
  }
  queue_change_notify(fs.change_notifications, {key_display_path(fs, std::nullopt, h.path_key, name),
                                                kNotifySize | kNotifyLastWrite, kActionModified});
}

void forget_resource_reads(HandleState& h) {
  h.read_ahead.reset();
  h.cached_chunk.reset();
  h.enc_file.reset();
}

std::variant<DriveFileInfo, DriveStatus> entry_file_info(DriveFileSystem& fs, const std::string& key) {
  auto files = fs.files.read();
  if (!files.ok()) return DriveStatus::kUnsuccessful;
  auto it = (**files).find(key);
  if (it == (**files).end()) return DriveFileInfo{false, 0, kFolderCreationTime, kFolderCreationTime};
  return DriveFileInfo{false, it->second.size, it->second.created, it->second.modified};
}

int errno_of(DriveStatus status) {
  switch (status) {
    case DriveStatus::kNotFound:
      return ENOENT;
    case DriveStatus::kCollision:
      return EEXIST;
    case DriveStatus::kAccessDenied:
      return EACCES;
    case DriveStatus::kNotEmpty:
      return ENOTEMPTY;
    case DriveStatus::kNotADirectory:
      return ENOTDIR;
    case DriveStatus::kIsADirectory:
      return EISDIR;
    case DriveStatus::kInvalid:
      return EINVAL;
    case DriveStatus::kUnsuccessful:
      break;
  }
  return EIO;
}

HandleGuard::HandleGuard(DriveFileSystem& fs)
    : open_count_(fs.shared.open_handle_count),
      write_handles_(fs.shared.write_handles),
      id_(fs.next_handle_id.fetch_add(1)) {
  open_count_->fetch_add(1);
}

HandleGuard::~HandleGuard() {
  (*write_handles_->lock_ignoring_poison()).erase(id_);
  open_count_->fetch_sub(1);
}

void HandleGuard::register_write(const std::string& display_path) {
  (*write_handles_->lock_ignoring_poison())[id_] = display_path;
}

std::variant<std::unique_ptr<FileContext>, DriveStatus> drive_open(DriveFileSystem& fs, const std::string& path,
                                                                   bool write_access) {
  const std::string key = path_key_of(fs, path);
  HandleState h;
  h.path_key = is_root_key(key) ? "\\" : key;
  {
    auto folders = fs.folders.read();
    if (!folders.ok()) return DriveStatus::kUnsuccessful;
    // A key in both maps opens as a folder.
    h.is_dir = is_root_key(key) || (**folders).contains(key);
  }
  if (h.is_dir) return std::make_unique<FileContext>(std::move(h));
  DriveEntry entry;
  {
    auto files = fs.files.read();
    if (!files.ok()) return DriveStatus::kUnsuccessful;
    auto it = (**files).find(key);
    if (it == (**files).end()) return DriveStatus::kNotFound;
    entry = it->second;
  }
  h.enc_path = entry.enc_path;
  h.size_at_open = entry.size;
  // An unchanged encrypted file keeps the header it had; it is read on first use. The
  // stat that decides it is kept: the file is read only after it was taken, so the
  // handle's bytes are never older than that stamp.
  auto now = stamp_of(entry.enc_path);
  if (entry.enc_stat && now && size_and_time(now) == entry.enc_stat) {
    h.header_pending = true;
    h.stamp_at_open = now;
  } else if (auto read = read_resource_header(fs, entry.enc_path)) {
    refresh_entry_stat(fs, key, entry.enc_path, read->header.plain_size, size_and_time(read->stamp));
    h.size_at_open = read->header.plain_size;
    h.parsed_header = std::move(read->header);
    h.stamp_at_open = read->stamp;
  }
  auto ctx = std::make_unique<FileContext>(std::move(h));
  ctx->guard.emplace(fs);
  if (write_access) ctx->guard->register_write(path);
  return ctx;
}

std::variant<std::size_t, DriveStatus> drive_read(DriveFileSystem& fs, FileContext& ctx, std::uint8_t* buf,
                                                  std::uint64_t offset, std::uint32_t length) {
  auto guard = ctx.state.lock();
  if (!guard.ok()) return DriveStatus::kUnsuccessful;
  HandleState& h = **guard;
  // Refused before any sum is formed.
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) return DriveStatus::kUnsuccessful;
  if (h.is_dir) return DriveStatus::kUnsuccessful;
  if (auto* memory = std::get_if<MemoryBuffer>(&h.write_buffer)) {
    if (offset >= memory->size()) return std::size_t{0};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, memory->size() - offset));
    std::memcpy(buf, memory->data() + offset, n);
    return n;
  }
  if (auto* spool = std::get_if<std::unique_ptr<keys::SpoolFile>>(&h.write_buffer)) {
    auto n = (*spool)->read_at(offset, buf, length);
    if (!n.ok()) return DriveStatus::kUnsuccessful;
    return *n;
  }
  if (!h.enc_path) return DriveStatus::kUnsuccessful;
  if (h.header_pending) load_pending_header(fs, h);
  if (!h.parsed_header) return DriveStatus::kUnsuccessful;
  const crypto::ChunkFileHeader& header = *h.parsed_header;
  if (offset >= header.plain_size) return std::size_t{0};
  const std::uint64_t end = std::min(offset + length, header.plain_size);
  if (!h.enc_file) {
    auto file = crypto::FileReader::open(*h.enc_path);
    if (!file.ok()) return DriveStatus::kUnsuccessful;
    h.enc_file = std::move(*file);
  }
  std::size_t copied = 0;
  while (offset < end) {
    const auto index = static_cast<std::uint32_t>(offset / header.chunk_size);
    if (!h.cached_chunk || h.cached_chunk_index != index) {
      // The next chunk goes into the buffers of the one before: fresh pages for every
      // chunk cost more in page faults than the chunk's cipher.
      crypto::Bytes plain = h.cached_chunk ? std::move(*h.cached_chunk) : crypto::Bytes{};
      const bool in_order = h.cached_chunk && index == h.cached_chunk_index + 1;
      h.cached_chunk.reset();
      // A second chunk read right after the first: the file is being read through, and
      // the chunks after this one are opened meanwhile on the read-ahead's threads.
      if (!h.read_ahead && in_order && index + 1 < header.chunk_count) {
        h.read_ahead = std::make_shared<ChunkReadAhead>(h.enc_file, header, fs.shared.notebook_key);
      }
      if (!h.read_ahead || !h.read_ahead->take(index, plain)) {
        const auto read = crypto::read_decrypt_chunk_into(*h.enc_file, header, fs.shared.notebook_key->view(), index,
                                                          h.chunk_record, plain);
        if (!read.ok()) return DriveStatus::kUnsuccessful;
      }
      const bool opening_ahead = h.read_ahead && h.read_ahead->ahead_of(index);
      if (!opening_ahead && index + 1 < header.chunk_count) {
        // A file read in order wants the next record soon: the disk fetches it while this
        // one is opened and copied out.
        h.enc_file->prefetch(header.record_offset(index + 1),
                             header.record_plain_length(index + 1) + crypto::kRecordOverhead);
      }
      h.cached_chunk = std::move(plain);
      h.cached_chunk_index = index;
    }
    const std::uint64_t within = offset - static_cast<std::uint64_t>(index) * header.chunk_size;
    if (within >= h.cached_chunk->size()) return DriveStatus::kUnsuccessful;  // a chunk shorter than its header says
    const std::size_t n = static_cast<std::size_t>(
        std::min({static_cast<std::uint64_t>(length - copied), h.cached_chunk->size() - within, end - offset}));
    std::memcpy(buf + copied, h.cached_chunk->data() + within, n);
    copied += n;
    offset += n;
  }
  return copied;
}

}  // namespace quillmar::drive
