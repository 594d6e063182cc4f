/*
 * Serves writes, size changes and size queries on an open handle from a private plain copy,
 * leaving the encrypted file as it is. That copy, the handle's write_buffer, starts as monostate,
 * holds bytes in memory up to kMemoryBufferLimit and moves to a spool file beyond it. The first
 * write decrypts the whole resource into it; later calls touch the buffer alone. The three entry
 * points lock the handle's state first and take other locks, such as the file map's, only after
 * it.
 */
#include "quillmar/drive/drive_contents.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quillmar/platform/files.h"

namespace quillmar::drive {
namespace {

using Spool = std::unique_ptr<keys::SpoolFile>;

// Creation time from one reading of the clock, the other times from a second.
DriveFileInfo now_info(std::uint64_t size) {
  const std::uint64_t created = filetime_now();
  return {false, size, created, filetime_now()};
}

// A folder has no stored times of its own: the last one is worked out afresh from the file map,
// under its read lock, on each call.
std::variant<DriveFileInfo, DriveStatus> folder_file_info(DriveFileSystem& fs, const std::string& key) {
  auto files = fs.files.read();
  if (!files.ok()) return DriveStatus::kUnsuccessful;
  return DriveFileInfo{true, 0, kFolderCreationTime, folder_time(key, **files)};
}

std::uint64_t buffer_size(const WriteBuffer& b) {
  if (auto* memory = std::get_if<MemoryBuffer>(&b)) return memory->size();
  if (auto* spool = std::get_if<Spool>(&b)) return (*spool)->len();
  return 0;
}

// Copies the bytes and leaves the source alone, so a caller whose spool fails still has its memory
// buffer intact.
std::optional<Spool> spool_of(const MemoryBuffer& bytes) {
  auto spool = keys::SpoolFile::create();
  if (!spool.ok()) return std::nullopt;
  if (!bytes.empty() && !(*spool)->write_at(0, bytes.data(), bytes.size()).ok()) return std::nullopt;
  return std::move(*spool);
}

// The handle's plain copy of its resource, made on its first change.
std::optional<WriteBuffer> copy_of_resource(DriveFileSystem& fs, HandleState& h) {
  // The header must be loaded before the next test, which takes a path without a parsed header as
  // a failure. Treating it as empty would let a small write replace the whole resource.
  if (h.header_pending) load_pending_header(fs, h);
  if (h.enc_path && !h.parsed_header) return std::nullopt;
  forget_resource_reads(h);
  if (!h.enc_path) return WriteBuffer(MemoryBuffer{});
  const crypto::ChunkFileHeader& header = *h.parsed_header;
  if (header.plain_size == 0) {
    // An empty resource is only taken as empty when its file holds exactly one empty chunk.
    auto st = os::stat_path(*h.enc_path);
    if (!st.ok() || st->size != header.data_offset + crypto::kRecordOverhead || header.chunk_count != 1) {
      return std::nullopt;
    }
    return WriteBuffer(MemoryBuffer{});
  }
  if (!fs.shared.notebook_key) return std::nullopt;
  auto file = crypto::FileReader::open(*h.enc_path);
  if (!file.ok()) return std::nullopt;
  // The limit itself still counts as memory, the same bound that drive_write and
  // drive_set_file_size use.
  const bool in_memory = header.plain_size <= kMemoryBufferLimit;
  MemoryBuffer memory;
  Spool spool;
  if (in_memory) {
    memory.reserve(static_cast<std::size_t>(header.plain_size));
  } else {
    auto made = keys::SpoolFile::create();
    if (!made.ok()) return std::nullopt;
    spool = std::move(*made);
  }
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < header.chunk_count; ++i) {
    auto chunk = crypto::read_decrypt_chunk(**file, header, fs.shared.notebook_key->view(), i);
    // total never passes plain_size, so the subtraction cannot wrap. With plain_size 100 and total
    // 60, a chunk of 41 bytes is refused before it is stored.
    if (!chunk.ok() || chunk->size() > header.plain_size - total) return std::nullopt;
    if (in_memory) {
      memory.insert(memory.end(), chunk->begin(), chunk->end());
    } else if (!spool->write_at(total, chunk->data(), chunk->size()).ok()) {
      return std::nullopt;
    }
    total += chunk->size();
  }
  // Chunks that add up to less than the header promises fail as well, so a short copy never
  // becomes the handle's content.
  if (total != header.plain_size) return std::nullopt;
  if (in_memory) return WriteBuffer(std::move(memory));
  return WriteBuffer(std::move(spool));
}

}  // namespace

// With to_end the offset is ignored and the data goes after the current last byte; with
// constrained the write never grows the content. The returned count may therefore be smaller than
// length.
std::variant<DriveWriteResult, DriveStatus> drive_write(DriveFileSystem& fs, FileContext& ctx, const std::uint8_t* data,
                                                        std::uint64_t offset, std::uint32_t length, bool to_end,
                                                        bool constrained) {
  auto guard = ctx.state.lock();
  if (!guard.ok()) return DriveStatus::kUnsuccessful;
  HandleState& h = **guard;
  if (h.cleaned_up || h.is_dir) return DriveStatus::kUnsuccessful;
  h.kept = false;
  h.wrote = true;
  // Tested before the costly copy is made. The test is repeated below for the real start, which
  // with to_end is known only once the buffer exists.
  if (!to_end && length > std::numeric_limits<std::uint64_t>::max() - offset) return DriveStatus::kUnsuccessful;
  if (std::holds_alternative<std::monostate>(h.write_buffer)) {
    auto copy = copy_of_resource(fs, h);
    if (!copy) return DriveStatus::kUnsuccessful;
    h.write_buffer = std::move(*copy);
  }
  const std::uint64_t size = buffer_size(h.write_buffer);
  const std::uint64_t start = to_end ? size : offset;
  if (length > std::numeric_limits<std::uint64_t>::max() - start) return DriveStatus::kUnsuccessful;
  std::uint64_t count = length;
  // With size 100, a 20-byte write at 90 is cut to 10 bytes, and one at 100 or beyond writes
  // nothing.
  if (constrained) count = start >= size ? 0 : std::min<std::uint64_t>(length, size - start);
  if (count == 0 && constrained) return DriveWriteResult{0, now_info(size)};
  const std::uint64_t end = start + count;
  if (auto* memory = std::get_if<MemoryBuffer>(&h.write_buffer)) {
    if (end <= kMemoryBufferLimit) {
      // The buffer must reach end before memcpy: with size 10, 5 bytes at 15 need it resized to
      // 20.
      if (end > memory->size()) memory->resize(static_cast<std::size_t>(end));
      std::memcpy(memory->data() + start, data, static_cast<std::size_t>(count));
    } else {
      auto spool = spool_of(*memory);
      if (!spool || !(**spool).write_at(start, data, static_cast<std::size_t>(count)).ok()) {
        return DriveStatus::kUnsuccessful;
      }
      // Replaced only after both the copy and the new write succeeded, so a failure above leaves
      // the memory buffer in use.
      h.write_buffer = std::move(*spool);
    }
  } else if (!std::get<Spool>(h.write_buffer)->write_at(start, data, static_cast<std::size_t>(count)).ok()) {
    return DriveStatus::kUnsuccessful;
  }
  return DriveWriteResult{static_cast<std::size_t>(count), now_info(buffer_size(h.write_buffer))};
}

// A request with allocation_only is just a hint: it may reserve memory but changes neither the
// content nor the size reported.
std::variant<DriveFileInfo, DriveStatus> drive_set_file_size(DriveFileSystem& fs, FileContext& ctx,
                                                             std::uint64_t new_size, bool allocation_only) {
  auto guard = ctx.state.lock();
  if (!guard.ok()) return DriveStatus::kUnsuccessful;
  HandleState& h = **guard;
  if (h.is_dir) return folder_file_info(fs, h.path_key);
  if (!allocation_only && h.cleaned_up) return DriveStatus::kUnsuccessful;
  if (!allocation_only) h.kept = false;
  if (!allocation_only) h.wrote = true;
  if (std::holds_alternative<std::monostate>(h.write_buffer)) {
    if (allocation_only) return entry_file_info(fs, h.path_key);
    if (h.header_pending) load_pending_header(fs, h);
    if (h.parsed_header && new_size == 0) {
      // Emptying needs no decryption. Once write_buffer is set, later writes skip
      // copy_of_resource, and the path and header are dropped together because nothing of the
      // stored content is wanted any more.
      h.write_buffer = MemoryBuffer{};
      h.enc_path.reset();
      h.parsed_header.reset();
      h.header_pending = false;
      forget_resource_reads(h);
      return now_info(0);
    }
    // Cutting an untouched resource short would need its whole copy; only emptying it is offered.
    if (h.parsed_header && new_size < h.parsed_header->plain_size) return DriveStatus::kUnsuccessful;
    return entry_file_info(fs, h.path_key);
  }
  if (allocation_only) {
    if (auto* memory = std::get_if<MemoryBuffer>(&h.write_buffer)) {
      // Capped at the limit, since content beyond it would live in a spool and not in this buffer.
      memory->reserve(static_cast<std::size_t>(std::min(new_size, kMemoryBufferLimit)));
    }
    return now_info(buffer_size(h.write_buffer));
  }
  if (auto* memory = std::get_if<MemoryBuffer>(&h.write_buffer)) {
    if (new_size <= kMemoryBufferLimit) {
      memory->resize(static_cast<std::size_t>(new_size));
    } else {
      auto spool = spool_of(*memory);
      if (!spool || !(**spool).set_len(new_size).ok()) return DriveStatus::kUnsuccessful;
      // As in drive_write, the switch to the spool comes last, so a failed resize keeps the old
      // buffer.
      h.write_buffer = std::move(*spool);
    }
  } else if (!std::get<Spool>(h.write_buffer)->set_len(new_size).ok()) {
    return DriveStatus::kUnsuccessful;
  }
  return now_info(new_size);
}

std::variant<DriveFileInfo, DriveStatus> drive_get_file_info(DriveFileSystem& fs, FileContext& ctx) {
  auto guard = ctx.state.lock();
  if (!guard.ok()) return DriveStatus::kUnsuccessful;
  HandleState& h = **guard;
  if (h.is_dir) return folder_file_info(fs, h.path_key);
  // Until the first change the entry in the file map describes the content; after it the buffer
  // does, so this handle sees its own writes.
  if (std::holds_alternative<std::monostate>(h.write_buffer)) return entry_file_info(fs, h.path_key);
  return now_info(buffer_size(h.write_buffer));
}

}  // namespace quillmar::drive
