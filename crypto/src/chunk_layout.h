#pragma once
// Byte-level helpers shared by the chunk file readers and writers: big-endian fields,
// the fixed nonces, the key of a file, the meta block's record and the temporary sibling file.

#include <cstdint>
#include <memory>
#include <string>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/records/record.h"

namespace quillmar::crypto::detail {

// The JSON sealed in the meta block (chunk_format.md). Its reader takes a member only when
// it is a string, so a member of another kind reads as none.
struct ChunkMeta {
  json::Tolerant<std::string> mime;
  json::Tolerant<std::string> original_name;
};

inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v >> 32));
  put_u32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t get_u64(const std::uint8_t* p) { return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4); }

// 00 00 00 00, the index, 00 00 00 00.
inline void chunk_nonce(std::uint8_t out[12], std::uint32_t index) {
  put_u32(out, 0);
  put_u32(out + 4, index);
  put_u32(out + 8, 0);
}

// Header length of a version, or 0 for an unknown one.
inline std::size_t header_length(std::uint8_t version) {
  switch (version) {
    case 2:
      return kHeaderV2Size;
    case 3:
      return kHeaderV3Size;
    case 4:
      return kHeaderV4Size;
    default:
      return 0;
  }
}

// Offset of the meta-length field inside a header of that version.
inline std::size_t meta_length_offset(std::uint8_t version) { return header_length(version) - 4; }

// The key that seals a file's meta block and chunks.
inline ByteView chunk_key(const ChunkFileHeader& header, ByteView master_key) {
  return header.version == 4 ? header.file_key.view() : master_key;
}

// "{dest}.{16 lower-case hex from 8 random bytes}.tmp", drawn anew per call.
std::string temp_sibling_name(const std::string& destination);

// Closes a failed writer's temporary file and removes it, so that no partial file stays
// behind; a failure to remove it is ignored (the first error is the answer).
void discard_temp(std::unique_ptr<FileWriter> file, const std::string& temp);

}  // namespace quillmar::crypto::detail

namespace quillmar::json {
template <>
struct RecordTraits<crypto::detail::ChunkMeta> {
  using R = crypto::detail::ChunkMeta;
  static constexpr std::string_view kName = "ChunkMeta";
  static constexpr auto kFields =
      std::make_tuple(defaulted("mime", &R::mime), defaulted("originalName", &R::original_name));
};
}  // namespace quillmar::json
