#pragma once
// Open, read and close on the drive's namespace: the per-handle record, the handle
// bookkeeping (open-handle counter, write-handle map) and chunk-by-chunk reads of an
// encrypted resource. Plain operations on DriveFileSystem, usable without any mount.
// Thread safety: a FileContext's state is behind its own mutex, taken before `files`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/drive/drive_context.h"
#include "quillmar/keys/encrypted_spool.h"
#include "quillmar/platform/files.h"

namespace quillmar::drive {

class ChunkReadAhead;

enum class DriveStatus {
  kNotFound,
  kCollision,
  kAccessDenied,
  kNotEmpty,
  kNotADirectory,
  kUnsuccessful,
  kIsADirectory,
  kInvalid,
};

// Contents up to this size are edited in memory, larger ones in an encrypted spool.
inline constexpr std::uint64_t kMemoryBufferLimit = 64ULL * 1024 * 1024;

// A handle's own copy of the contents once it has changed them: none yet (the encrypted
// resource), plain bytes in memory, or an encrypted spool file.
using MemoryBuffer = std::vector<std::uint8_t>;
using WriteBuffer = std::variant<std::monostate, MemoryBuffer, std::unique_ptr<keys::SpoolFile>>;

// What a handle reports of its file; times are FILETIME.
struct DriveFileInfo {
  bool directory = false;
  std::uint64_t size = 0;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
};

// The errno the kernel is given for a status.
int errno_of(DriveStatus status);

// One counted file handle: +1 on the open-handle counter while it lives; on its end the
// counter drops and its write-handle entry, if any, goes.
class HandleGuard {
 public:
  explicit HandleGuard(DriveFileSystem& fs);
  ~HandleGuard();
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  std::uint64_t id() const { return id_; }
  // Records this handle as writing under `display_path`.
  void register_write(const std::string& display_path);

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> open_count_;
  std::shared_ptr<WriteHandleMap> write_handles_;
  std::uint64_t id_;
};

struct HandleState {
  std::string path_key;
  std::optional<std::string> enc_path;
  std::optional<crypto::ChunkFileHeader> parsed_header;
  std::shared_ptr<crypto::FileReader> enc_file;  // shared with the read-ahead's workers
  std::optional<crypto::Bytes> cached_chunk;
  std::uint32_t cached_chunk_index = 0;
  crypto::Bytes chunk_record;  // the sealed record last read, its buffer kept for the next
  // The chunks after the one read, opened meanwhile once the file is read chunk after chunk.
  std::shared_ptr<ChunkReadAhead> read_ahead;
  std::uint64_t size_at_open = 0;
  std::optional<os::FileStamp> stamp_at_open;  // the encrypted file as the open saw it
  bool is_dir = false;
  bool header_pending = false;
  WriteBuffer write_buffer;
  std::optional<std::string> created_name;  // a file made by this handle, not yet stored
  bool is_new = false;
  bool kept = false;   // `write_buffer` is stored as it is (a flush stored it, nothing changed since)
  bool wrote = false;  // bytes written or the size set since the contents were last stored
  bool cleaned_up = false;
};

struct FileContext {
  explicit FileContext(HandleState s) : state("file_context", std::move(s)) {}
  std::optional<HandleGuard> guard;  // file handles only; declared first so that it ends last
  Poisonable<HandleState> state;
};

// `path` is a display path ("\Docs\A.txt"); `write_access` asks for a write-handle entry.
std::variant<std::unique_ptr<FileContext>, DriveStatus> drive_open(DriveFileSystem& fs, const std::string& path,
                                                                   bool write_access);
// Up to `length` bytes at `offset` into `buf`: the count (0 at or past the end) or a status.
std::variant<std::size_t, DriveStatus> drive_read(DriveFileSystem& fs, FileContext& ctx, std::uint8_t* buf,
                                                  std::uint64_t offset, std::uint32_t length);

// The deferred header read on the handle's first content access (its mutex held); a file
// whose size changed since open leaves the handle without a header and queues MODIFIED.
void load_pending_header(DriveFileSystem& fs, HandleState& h);
// Drops what the handle read of its encrypted file (the open file, the opened chunks and
// those being opened ahead), before it reads another or its own copy.
void forget_resource_reads(HandleState& h);
// What the namespace holds for a file key: its entry's size and times, or size 0 and the
// fixed folder time when it has no entry. Fails only for a poisoned lock.
std::variant<DriveFileInfo, DriveStatus> entry_file_info(DriveFileSystem& fs, const std::string& key);

}  // namespace quillmar::drive
