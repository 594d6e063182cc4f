/*
 * Decrypts resources stored in either of two formats and reports the MIME type of the result. The
 * first bytes pick the route: a chunk file carries its type in the header, while a legacy file is
 * a JSON envelope around an encrypted JSON body with base64 content, whose type is guessed from
 * its leading bytes. The functions that take a path to decrypt read the file and then share
 * decrypt_bytes_any_format_into. A separate helper looks for a resource one folder higher than its
 * path says.
 */
#include "quillmar/crypto/legacy_resource.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/base64.h"
#include "quillmar/records/json.h"

namespace quillmar::crypto {

namespace {

struct Signature {
  const char* bytes;  // '?' in `wild` positions matches any byte
  // Given explicitly because some patterns hold zero bytes, which would end a C string early.
  std::size_t length;
  const char* wild;  // same length; 'x' marks a wildcard, nullptr for none
  const char* mime;  // nullptr: matched but untyped
};

// Untyped rows matter through their order: they stop later typed rows from matching.
const Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", 8, nullptr, "image/png"},
    {"\xff\xd8\xff", 3, nullptr, "image/jpeg"},
    {"GIF89a", 6, nullptr, "image/gif"},
    {"GIF87a", 6, nullptr, "image/gif"},
    {"RIFF????WEBP", 12, "....xxxx....", "image/webp"},
    {"MM\x00\x2a", 4, nullptr, nullptr},
    {"II\x2a\x00", 4, nullptr, nullptr},
    {"DDS ", 4, nullptr, nullptr},
    {"BM", 2, nullptr, nullptr},
    {"\x00\x00\x01\x00", 4, nullptr, nullptr},
    {"#?RADIANCE", 10, nullptr, nullptr},
    {"\x00\x00??ftypavif", 12, "..xx........", "image/avif"},
    {"\x76\x2f\x31\x01", 4, nullptr, nullptr},
    {"qoif", 4, nullptr, nullptr},
    {"P1", 2, nullptr, nullptr},
    {"P2", 2, nullptr, nullptr},
    {"P3", 2, nullptr, nullptr},
    {"P4", 2, nullptr, nullptr},
    {"P5", 2, nullptr, nullptr},
    {"P6", 2, nullptr, nullptr},
    {"P7", 2, nullptr, nullptr},
    {"farbfeld", 8, nullptr, nullptr},
};

bool matches(const Signature& sig, ByteView data) {
  if (data.size() < sig.length) return false;
  for (std::size_t i = 0; i < sig.length; ++i) {
    if (sig.wild != nullptr && sig.wild[i] == 'x') continue;
    // Where char is signed, 0x89 would compare as -119 against 137 without the cast, and the PNG
    // row would not match.
    if (data[i] != static_cast<std::uint8_t>(sig.bytes[i])) return false;
  }
  return true;
}

// Examines the entry itself without following links, so a dangling link counts as existing. An
// error counts as absent.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !ec;
}

}  // namespace

EncryptedFileFormat detect_encrypted_format(ByteView first) {
  if (first.size() >= 2 && first[0] == 'K' && first[1] == 'Q') return EncryptedFileFormat::kChunkFile;
  // The brace must be the very first byte; white space before it makes the file kUnknown.
  if (!first.empty() && first[0] == '{') return EncryptedFileFormat::kLegacyResource;
  return EncryptedFileFormat::kUnknown;
}

std::string sniff_legacy_mime(ByteView plaintext) {
  for (const Signature& sig : kSignatures) {
    // The first match ends the search even when it is untyped, and then the answer is the same as
    // for no match.
    if (matches(sig, plaintext)) return sig.mime != nullptr ? sig.mime : "application/octet-stream";
  }
  return "application/octet-stream";
}

Result<Bytes> decrypt_legacy_resource(ByteView file_bytes, ByteView master_key) {
  auto blob = parse_encrypted_blob_json(as_text(file_bytes));
  if (!blob.ok()) return Status::Corruption("レガシーエンベロープ parse 失敗: " + blob.status().message());
  QM_ASSIGN_OR_RETURN(SecretBytes plain, decrypt_blob(*blob, master_key));
  auto body = json::parse(as_text(plain.view()));
  if (!body.ok()) return Status::Corruption("レガシー本体 parse 失敗: " + body.status().message());
  Json value = std::move(*body);
  // Stands unless a string member "base64" is found below, so a body that is not an object ends
  // with this error too.
  Result<Bytes> out = Status::Corruption("レガシーリソースに base64 がありません");
  if (value.is_object()) {
    auto it = value.find("base64");
    if (it != value.end() && it->is_string()) {
      std::string& text = it->get_ref<std::string&>();
      out = decode_base64(text);
      if (!out.ok()) out = Status::Corruption("base64 デコード失敗: " + out.status().message());
      // The parsed body still holds the content in readable form, so it is wiped after decoding,
      // whether or not that succeeded.
      wipe(text);
    }
  }
  return out;
}

// The header comes first because the size check and the decryption both use it. Each failure
// returns before the next step starts.
Result<std::string> decrypt_chunk_file_bytes_into(ByteView bytes, ByteView master_key, Bytes& plaintext) {
  QM_ASSIGN_OR_RETURN(ChunkFileHeader header, parse_chunk_file_header(bytes, master_key));
  QM_TRY(check_plain_size_fits(header, bytes.size()));
  QM_TRY(decrypt_chunks_in_buffer(bytes, header, master_key, plaintext));
  return std::move(header.mime);
}

// `file` is left holding the encrypted bytes, and decryption reads them from there, so it must be
// a different buffer from `plaintext`.
Result<std::string> decrypt_file_any_format_into(const std::string& path, ByteView master_key, std::string& file,
                                                 Bytes& plaintext) {
  if (Status st = os::read_file_into(path, file); !st.ok()) {
    return Status(st.code(), "ファイル読み込みエラー: " + st.message());
  }
  return decrypt_bytes_any_format_into(as_bytes(file), master_key, plaintext);
}

Result<std::string> decrypt_bytes_any_format_into(ByteView bytes, ByteView master_key, Bytes& plaintext) {
  switch (detect_encrypted_format(bytes)) {
    case EncryptedFileFormat::kChunkFile:
      return decrypt_chunk_file_bytes_into(bytes, master_key, plaintext);
    case EncryptedFileFormat::kLegacyResource: {
      QM_ASSIGN_OR_RETURN(plaintext, decrypt_legacy_resource(bytes, master_key));
      return sniff_legacy_mime(plaintext);
    }
    case EncryptedFileFormat::kUnknown:
      break;
  }
  return Status::Corruption("判定できない形式です（KQ チャンク形式でもレガシーJSONでもありません）");
}

Result<DecryptedResource> decrypt_file_any_format(const std::string& path, ByteView master_key) {
  std::string file;
  DecryptedResource out;
  QM_ASSIGN_OR_RETURN(out.mime, decrypt_file_any_format_into(path, master_key, file, out.plaintext));
  return out;
}

// Maps "x/._data/ab/name" to "x/._data/name" when only the second exists. In every other case the
// path comes back unchanged, even if nothing is there, so the caller still has to handle a missing
// file.
std::string resolve_resource_shard_fallback(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  if (path_exists(p)) return path;
  const fs::path name = p.filename();
  const fs::path parent = p.parent_path();
  const fs::path grand = parent.parent_path();
  // A root folder is its own parent, so the comparisons stop paths that have too few levels above
  // the name.
  if (name.empty() || parent.empty() || grand.empty() || parent == p || grand == parent) return path;
  if (grand.filename().string() != "._data") return path;
  const fs::path candidate = grand / name;
  if (!path_exists(candidate)) return path;
  std::fprintf(stderr, "[resource] flat fallback: %s -> %s\n", path.c_str(), candidate.c_str());
  return candidate.string();
}

}  // namespace quillmar::crypto
