#include "quillmar/resources/vcache.h"

#include <memory>
#include <set>

#include "path_names.h"
#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/gcm.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/base64.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = crypto::kGcmNonceBytes;
constexpr std::size_t kTagSize = crypto::kGcmTagBytes;
constexpr std::size_t kLengthSize = 4;

// The entry's name stem: the resource's file name, which must be valid text.
Result<std::string> entry_stem(const std::string& resource_path) {
  auto name = detail::named_file_name(resource_path);
  if (!name || !records::is_valid_utf8(*name)) {
    return Status::InvalidArgument("リソースパスからファイル名取得失敗: " + resource_path);
  }
  return std::move(*name);
}

// The last-write time of a path (links followed), or none.
std::optional<std::int64_t> mtime_of(const std::string& path) {
  auto st = os::stat_path(path);
  if (!st.ok()) return std::nullopt;
  return st->mtime_nanos;
}

Status write_temp(const std::string& temp, const crypto::Bytes& image) {
  auto out = crypto::FileWriter::create(temp);
  if (!out.ok()) return out.take_status();
  QM_TRY((*out)->write(image.data(), image.size()));
  return (*out)->close();
}

}  // namespace

Status save_vcache_file(const std::string& vcache_dir, const std::string& resource_path, std::string_view bytes_base64,
                        std::string_view mime, crypto::ByteView key) {
  // This thread serves every window: a refused rename falls through to the copy at once.
  const os::ScopedReplaceSwitch no_rename_waits(os::ReplaceSwitch::SKIP_RENAME_RETRY);
  if (key.size() != kKeySize) {
    return Status::InvalidArgument("key must be 32 bytes, got " + std::to_string(key.size()));
  }
  if (int err = os::create_dirs_errno(vcache_dir); err != 0) {
    return Status::IoError("vcacheディレクトリ作成エラー: " + os::error_text(err));
  }
  // Hiding the folder has no Linux counterpart: its name already starts with a dot.
  db::mark_dropbox_ignored(vcache_dir);
  QM_ASSIGN_OR_RETURN(std::string stem, entry_stem(resource_path));
  const std::string entry = os::join(vcache_dir, stem + ".bin");
  const std::string temp = os::join(vcache_dir, stem + ".tmp");

  auto decoded = decode_base64(bytes_base64);
  if (!decoded.ok()) return Status::InvalidArgument("base64デコードエラー: " + decoded.status().message());
  const crypto::SecretBytes content(*decoded);
  crypto::wipe(*decoded);

  crypto::SecretBytes payload(kLengthSize + mime.size() + content.size());
  const auto mime_length = static_cast<std::uint32_t>(mime.size());
  for (std::size_t i = 0; i < kLengthSize; ++i) payload[i] = static_cast<std::uint8_t>(mime_length >> (8 * i));
  std::copy(mime.begin(), mime.end(), payload.data() + kLengthSize);
  std::copy(content.view().begin(), content.view().end(), payload.data() + kLengthSize + mime.size());

  crypto::Bytes image(kNonceSize + payload.size() + kTagSize);
  os::random_bytes(image.data(), kNonceSize);
  if (Status st = crypto::gcm_seal(key, image.data(), {}, payload, image.data() + kNonceSize); !st.ok()) {
    return Status::Error("AES-GCM暗号化エラー: " + st.message());
  }
  if (Status st = write_temp(temp, image); !st.ok()) {
    return Status(st.code(), "vcache一時ファイル書き込みエラー: " + st.message());
  }
  if (Status st = os::atomic_replace_file(temp, entry); !st.ok()) {
    (void)os::remove_file(temp);
    return st;
  }
  db::mark_dropbox_ignored(entry);
  return Status::Ok();
}

Result<std::optional<records::DecryptedBytes>> load_vcache_file(const std::string& resource_path,
                                                                const std::string& vcache_dir, crypto::ByteView key) {
  const std::optional<records::DecryptedBytes> none;
  QM_ASSIGN_OR_RETURN(std::string stem, entry_stem(resource_path));
  const std::string entry = os::join(vcache_dir, stem + ".bin");
  if (!mtime_of(entry)) return none;
  // Freshness is judged only when both times can be read.
  const auto resource_time = mtime_of(resource_path);
  const auto entry_time = mtime_of(entry);
  if (resource_time && entry_time && *resource_time > *entry_time) return none;

  // Read into a buffer of the file's size at once (no growing copies), decrypted in place.
  auto file = crypto::FileReader::open(entry);
  if (!file.ok() || key.size() != kKeySize) return none;
  auto size = (*file)->size();
  if (!size.ok() || *size < kNonceSize + kTagSize) return none;
  crypto::SecretBytes image(*size);
  if (!crypto::read_exact(**file, image.data(), image.size()).ok()) return none;
  std::uint8_t* bytes = image.data();
  const crypto::ByteView sealed(bytes + kNonceSize, image.size() - kNonceSize);
  if (!crypto::gcm_open(key, bytes, {}, sealed, bytes + kNonceSize).ok()) return none;
  const crypto::ByteView payload = sealed.first(sealed.size() - kTagSize);
  if (payload.size() < kLengthSize) return none;
  std::uint64_t mime_length = 0;
  for (std::size_t i = 0; i < kLengthSize; ++i) mime_length |= static_cast<std::uint64_t>(payload[i]) << (8 * i);
  if (payload.size() - kLengthSize < mime_length) return none;
  const crypto::ByteView rest = payload.subspan(kLengthSize);
  records::DecryptedBytes out;
  out.mime_type = records::to_valid_utf8(crypto::as_text(rest.first(mime_length)));
  out.bytes_base64 = encode_base64(rest.subspan(mime_length));
  return std::optional(std::move(out));
}

std::uint64_t sweep_vcache_dir(const std::string& vcache_dir, const std::vector<std::string>& keep) {
  const auto name = detail::named_file_name(vcache_dir);
  if (!name || *name != ".vcache") return 0;
  // The folder itself is opened without following a link in its place, and its entries go
  // through its descriptor: a ".vcache" link (or one swapped in) leads the sweep nowhere.
  const std::string above = os::parent_of(vcache_dir);
  auto folder = os::ConfinedDir::open(above.empty() ? "." : above, ".vcache", os::MissingFolders::kRefuse);
  if (!folder.ok()) return 0;
  auto listing = os::list_dir(folder->path_of(""));
  if (!listing.ok()) return 0;
  const std::set<std::string> kept(keep.begin(), keep.end());
  std::uint64_t deleted = 0;
  for (const std::string& entry : *listing) {
    const std::string text = records::to_valid_utf8(entry);
    if (!text.ends_with(".bin") || kept.contains(text)) continue;  // ".bin" alone counts too
    // Only files go (a link as itself): unlinkat refuses a folder, which is then neither
    // deleted nor counted.
    if (folder->remove(entry) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace quillmar::resources
