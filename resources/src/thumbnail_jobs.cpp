/*
 * Makes JPEG thumbnails of image files, stored either in the clear or as an encrypted chunk file.
 * Each job reads the whole source into memory, decrypts it first if the source is itself
 * encrypted, then shrinks and encodes the image before it writes anything. The plain job checks
 * the destination folder against the notebook root and replaces the file through a temporary
 * neighbour. The encrypted jobs end in one shared writer and return its byte count. Only the job
 * with an encrypted source looks at the cancel flag.
 */
#include "quillmar/resources/thumbnail_jobs.h"

#include <new>

#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/legacy_resource.h"
#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/crypto/wire_texts.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/path_locks.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/resources/thumbnail.h"

namespace quillmar::resources {

namespace {

constexpr std::string_view kMime = "image/jpeg";
constexpr std::string_view kOriginalName = "thumbnail.jpg";

Result<std::string> read_source(const std::string& path) {
  auto data = os::read_file(path);
  // The status code is kept so that callers can still tell failures apart; only the text gains a
  // prefix.
  if (!data.ok()) return Status(data.status().code(), "ファイル読み込みエラー: " + data.status().message());
  return data;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The folder that holds `path`, or none for "" and "/" (nothing above them).
std::optional<std::string> parent_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  // A bare name such as "a.jpg" gives an empty string, which differs from the none returned for
  // "/".
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// "<dest>.tmp" written and fsynced, then renamed over `dest`; removed when a step fails.
Status write_through_tmp(const std::string& dest, std::string_view bytes) {
  // The name is fixed for each destination, so two writers of one `dest` would share it; callers
  // must take turns.
  const std::string tmp = dest + ".tmp";
  (void)os::remove_file_if_present(tmp);  // an earlier call's leftover, if any
  Status st = os::write_new_file(tmp, bytes);
  if (st.ok()) {
    if (int err = os::rename_errno(tmp, dest); err != 0) st = Status::IoError(os::error_text(err));
  }
  if (!st.ok()) {
    (void)os::remove_file_if_present(tmp);
    return st;
  }
  const auto folder = parent_folder(dest);
  return os::fsync_dir(folder.value_or("."));
}

Result<std::uint64_t> write_encrypted(const std::string& jpeg, const std::string& dest, crypto::ByteView key) {
  QM_TRY(crypto::write_chunk_file_from_bytes(crypto::as_bytes(jpeg), dest, key, kMime, kOriginalName));
  // The size of the JPEG before encryption, not of the file written.
  return static_cast<std::uint64_t>(jpeg.size());
}

bool cancelled(const ThumbnailCancelState& cancel) { return cancel.cancel.load(); }

Result<crypto::Bytes> decrypt_chunks(const std::string& data, crypto::ByteView key,
                                     const ThumbnailCancelState& cancel) {
  const crypto::ByteView bytes = crypto::as_bytes(data);
  QM_ASSIGN_OR_RETURN(crypto::ChunkFileHeader header, crypto::parse_chunk_file_header(bytes, key));
  // The declared size comes from the file, so it is compared with the bytes at hand before memory
  // is reserved for it.
  QM_TRY(crypto::check_plain_size_fits(header, bytes.size()));
  crypto::Bytes plain;
  try {
    // `reserve` throws std::bad_alloc or std::length_error; both are std::exception, so either
    // becomes an ordinary error status.
    plain.reserve(static_cast<std::size_t>(header.plain_size));
  } catch (const std::exception&) {
    return Status::Error("not enough memory for the " + std::to_string(header.plain_size) +
                         " bytes of the decrypted image");
  }
  for (std::uint32_t i = 0; i < header.chunk_count; ++i) {
    // Tested before each chunk, so a cancel takes effect after at most one more chunk is
    // decrypted.
    if (cancelled(cancel)) return Status::Cancelled(std::string(kThumbnailCancelled));
    QM_TRY(os::fault_point(kThumbnailChunkPoint));
    QM_ASSIGN_OR_RETURN(crypto::Bytes chunk, crypto::decrypt_chunk_in_buffer(bytes, header, key, i));
    plain.insert(plain.end(), chunk.begin(), chunk.end());
  }
  return plain;
}

bool is_chunk_file(std::string_view d) {
  // The third byte is compared as a number, so the text "KQ2" does not match. The size test must
  // come first, as it guards the indexing.
  return d.size() > 2 && d[0] == 'K' && d[1] == 'Q' && (d[2] == 2 || d[2] == 3 || d[2] == 4);
}

}  // namespace

Status plain_thumbnail_job(const std::string& source, const std::string& dest, std::uint32_t max_size,
                           const std::string& notebook_root) {
  if (is_blank(notebook_root)) return Status::InvalidArgument(crypto::kNotebookRootRequired);
  QM_ASSIGN_OR_RETURN(std::string data, read_source(source));
  QM_ASSIGN_OR_RETURN(DecodedImage image, decode_image(data));
  // Frees the source bytes before the shrink and encode steps need memory of their own.
  data = std::string();
  image = shrink_image(std::move(image), max_size);
  const auto folder = parent_folder(dest);
  if (!folder) return Status::InvalidArgument("not_under_notebook_root");
  const crypto::NotebookPathCheck check = crypto::check_notebook_path(notebook_root, *folder);
  if (!check.ok()) return Status::InvalidArgument(check.error_text());
  // Hiding the folder is a no-op here: the thumbnail folder's name already starts with a dot.
  QM_ASSIGN_OR_RETURN(std::string jpeg, encode_thumbnail_jpeg(image));
  // Shared by all calls in the process. `turn` is held until the return, so jobs for the same
  // destination cannot disturb each other's temporary file.
  static os::PathLocks destinations;
  const auto turn = destinations.acquire(dest);
  return write_through_tmp(dest, jpeg);
}

Result<std::uint64_t> encrypted_thumbnail_job(crypto::SecretBytes key_text, const std::string& source,
                                              const std::string& dest, std::uint32_t max_size) {
  // Moved into a local because a parameter may live until the end of the caller's expression,
  // while a local ends with this function.
  const crypto::SecretBytes owned_text = std::move(key_text);
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, decode_notebook_key_text(owned_text));
  return write_encrypted_thumbnail(source, dest, key, max_size);
}

Result<std::uint64_t> write_encrypted_thumbnail(const std::string& source, const std::string& dest,
                                                crypto::ByteView key, std::uint32_t max_size) {
  QM_ASSIGN_OR_RETURN(std::string data, read_source(source));
  QM_ASSIGN_OR_RETURN(std::string jpeg, make_thumbnail_jpeg(data, max_size));
  return write_encrypted(jpeg, dest, key);
}

Result<std::uint64_t> encrypted_thumbnail_from_encrypted_job(const std::string& source, crypto::SecretBytes key,
                                                             const std::string& dest,
                                                             const ThumbnailCancelState& cancel,
                                                             std::uint32_t max_size) {
  const crypto::SecretBytes owned_key = std::move(key);
  // For a source that is not a chunk file this is the only look at the cancel flag.
  if (cancelled(cancel)) return Status::Cancelled(std::string(kThumbnailCancelled));
  QM_ASSIGN_OR_RETURN(std::string data, read_source(source));
  crypto::Bytes plain;
  if (is_chunk_file(data)) {
    QM_ASSIGN_OR_RETURN(plain, decrypt_chunks(data, owned_key, cancel));
  } else {
    QM_ASSIGN_OR_RETURN(plain, crypto::decrypt_legacy_resource(crypto::as_bytes(data), owned_key));
  }
  data = std::string();
  // A view into `plain`, which must stay unchanged until the thumbnail is encoded.
  const std::string_view image(reinterpret_cast<const char*>(plain.data()), plain.size());
  QM_ASSIGN_OR_RETURN(std::string jpeg, make_thumbnail_jpeg(image, max_size));
  // The thumbnail is encrypted with the same key that opened its source.
  return write_encrypted(jpeg, dest, owned_key);
}

}  // namespace quillmar::resources
