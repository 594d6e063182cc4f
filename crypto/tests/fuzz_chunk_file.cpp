// libFuzzer target (built with -DQUILLMAR_FUZZ=ON, see scripts/fuzz.sh): the chunk-file
// readers, on the input as it is and on a copy whose meta block and records are sealed
// afresh under the target's key, so that the meta JSON and the chunk arithmetic behind the
// tags are reached too. Whatever the bytes, the readers answer a value or an error, and the
// readers that succeed agree on the plaintext.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/gcm.h"
#include "quillmar/crypto/key_derivation.h"

namespace {

using namespace quillmar::crypto;

void require(bool ok) {
  if (!ok) std::abort();
}

// The golden files' key (bytes 00..1f), so that the seed corpus decrypts as it is.
Bytes master_key() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(b, at)) << 32 | u32_at(b, at + 4);
}

// Seals `n` plain bytes at `at` + 12 in place under the nonce at `at`; the tag follows them.
void seal_at(Bytes& file, std::size_t at, std::size_t n, ByteView key, ByteView aad) {
  const Bytes plain(file.begin() + static_cast<std::ptrdiff_t>(at + kGcmNonceBytes),
                    file.begin() + static_cast<std::ptrdiff_t>(at + kGcmNonceBytes + n));
  require(gcm_seal(key, file.data() + at, aad, plain, file.data() + at + kGcmNonceBytes).ok());
}

// The input with its meta block and as many records as it holds sealed under the key,
// following the layout of chunk_format.md; the input itself when its header is not one.
Bytes resealed(const Bytes& in, ByteView master) {
  Bytes file = in;
  if (file.size() < 3 || file[0] != 'K' || file[1] != 'Q' || file[2] < 2 || file[2] > 4) return file;
  const std::uint8_t version = file[2];
  const std::size_t header_len = version == 4 ? kHeaderV4Size : version == 3 ? kHeaderV3Size : kHeaderV2Size;
  if (file.size() < header_len) return file;
  const std::uint32_t chunk_size = u32_at(file, 4);
  const std::uint32_t count = u32_at(file, 8);
  const std::uint64_t plain_size = u64_at(file, 12);
  const std::uint32_t meta_len = u32_at(file, header_len - 4);
  SecretBytes key(master);
  if (version == 4) {
    auto derived = derive_file_key(master, ByteView(file).subspan(20, 16));
    require(derived.ok());
    key = std::move(*derived);
  }
  if (meta_len < kGcmNonceBytes + kGcmTagBytes || file.size() - header_len < meta_len) return file;
  seal_at(file, header_len, meta_len - kGcmNonceBytes - kGcmTagBytes, key, {});
  if (chunk_size == 0) return file;
  const Bytes raw_header(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header_len));
  std::uint64_t at = header_len + static_cast<std::uint64_t>(meta_len);
  for (std::uint32_t i = 0; i < count && at + kRecordOverhead <= file.size(); ++i) {
    const std::uint64_t left =
        plain_size > std::uint64_t{i} * chunk_size ? plain_size - std::uint64_t{i} * chunk_size : 0;
    const std::uint64_t n = std::min<std::uint64_t>({left, chunk_size, file.size() - at - kRecordOverhead});
    const Bytes aad = version == 4   ? chunk_aad_v4(raw_header, i, count)
                      : version == 3 ? chunk_aad_v3(raw_header, i, count)
                                     : chunk_aad_v2(raw_header, i, count);
    seal_at(file, static_cast<std::size_t>(at), static_cast<std::size_t>(n), key, aad);
    at += n + kRecordOverhead;
  }
  return file;
}

void read_all_ways(const Bytes& file, ByteView key) {
  MemoryReader whole_reader(file);
  auto whole = decrypt_chunk_file(whole_reader, key);
  auto header = parse_chunk_file_header(file, key);
  if (!header.ok() || !check_plain_size_fits(*header, file.size()).ok()) {
    require(!whole.ok());
    return;
  }
  if (whole.ok()) require(whole->plaintext.size() == header->plain_size && whole->mime == header->mime);
  // The readers of a file held in memory take each record as long as it is there (at most a
  // chunk): on a file of exactly the length its header fixes they agree with the others.
  const bool complete = check_complete_length(*header, file.size()).ok();
  Bytes in_buffer;
  if (decrypt_chunks_in_buffer(file, *header, key, in_buffer).ok() && whole.ok() && complete) {
    require(in_buffer == whole->plaintext);
  }
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(header->chunk_count, 3); ++i) {
    auto chunk = decrypt_chunk_in_buffer(file, *header, key, i);
    if (!chunk.ok()) continue;
    require(chunk->size() <= header->chunk_size);
    if (complete) require(chunk->size() == header->record_plain_length(i));
  }
  const std::uint64_t plain = header->plain_size;
  const std::uint64_t ranges[][2] = {{0, 0}, {plain / 2, plain / 2 + header->chunk_size}, {1, UINT64_MAX}};
  for (const auto& r : ranges) {
    MemoryReader range_reader(file);
    auto range = decrypt_chunk_file_range(range_reader, r[0], r[1], key);
    if (!range.ok() || !whole.ok()) continue;
    const std::uint64_t last = std::min(r[1], plain - 1);
    require(range->plain_size == plain && range->bytes.size() == last - r[0] + 1);
    require(std::equal(range->bytes.begin(), range->bytes.end(),
                       whole->plaintext.begin() + static_cast<std::ptrdiff_t>(r[0])));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes key = master_key();
  const Bytes file(data, data + size);
  read_all_ways(file, key);
  read_all_ways(resealed(file, key), key);
  return 0;
}
