#pragma once
// The resource reading commands behind the real dispatcher and runtime, over key states
// filled directly, and a builder of chunk files of any version and chunk size (sealed the
// way the format lays them out) for the fixtures the writers never make.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "command_app.h"
#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/gcm.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/resources/resource_read_commands.h"

namespace quillmar::resources::testing {

namespace fs = std::filesystem;

inline const std::string kKeyText = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const crypto::Bytes kKey = *crypto::decode_hex(kKeyText);
inline const crypto::Bytes kOtherKey(32, 0x5a);

inline crypto::Bytes pattern(std::size_t n) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
  return b;
}
inline std::string text_of(const crypto::Bytes& b) { return {b.begin(), b.end()}; }

inline void put_be32(crypto::Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A chunk file of `version` (2, 3 or 4) holding `plain` in records of `chunk_size`.
inline crypto::Bytes chunk_file(int version, const crypto::Bytes& plain, std::uint32_t chunk_size,
                                crypto::ByteView master = kKey, const std::string& mime = "image/png",
                                const std::string& name = "a.png") {
  const std::uint8_t salt[crypto::kFileSaltSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  crypto::SecretBytes file_key;
  if (version == 4) file_key = *crypto::derive_file_key(master, salt);
  const crypto::ByteView key = version == 4 ? file_key.view() : master;
  const std::string meta_json = "{\"mime\":\"" + mime + "\",\"originalName\":\"" + name + "\"}";
  crypto::Bytes meta(crypto::kMetaNonce.begin(), crypto::kMetaNonce.end());
  meta.resize(12 + meta_json.size() + 16);
  EXPECT_TRUE(crypto::gcm_seal(key, meta.data(), {}, crypto::as_bytes(meta_json), meta.data() + 12).ok());
  const auto count = static_cast<std::uint32_t>(std::max<std::size_t>(1, (plain.size() + chunk_size - 1) / chunk_size));
  crypto::Bytes head = {'K', 'Q', static_cast<std::uint8_t>(version), 0};
  put_be32(head, chunk_size);
  put_be32(head, count);
  put_be32(head, static_cast<std::uint32_t>(static_cast<std::uint64_t>(plain.size()) >> 32));
  put_be32(head, static_cast<std::uint32_t>(plain.size()));
  if (version == 4) {
    head.insert(head.end(), salt, salt + sizeof salt);
  } else {
    put_be32(head, 0x01020304);
    if (version == 3) put_be32(head, 7);
  }
  put_be32(head, static_cast<std::uint32_t>(meta.size()));
  crypto::Bytes out = head;
  out.insert(out.end(), meta.begin(), meta.end());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t from = static_cast<std::size_t>(i) * chunk_size;
    const std::size_t n = std::min<std::size_t>(chunk_size, plain.size() - from);
    crypto::Bytes aad = head;
    put_be32(aad, i);
    put_be32(aad, count);
    crypto::Bytes record(12 + n + 16, 0);
    record[4] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(crypto::gcm_seal(key, record.data(), aad, {plain.data() + from, n}, record.data() + 12).ok());
    out.insert(out.end(), record.begin(), record.end());
  }
  out[3] = 0xFF;  // the associated data reads byte 3 as zero
  return out;
}

// The commands behind a dispatcher. Notebooks: "nb" (cached key), "nb-uncached" (in the
// index alone), "nb-short" (31 bytes), "nb-bad" (a key text that does not decode).
struct ReadApp : CommandApp {
  ReadApp() : CommandApp(register_resource_read_commands) {
    add_key("nb", kKeyText, true);
    add_key("nb-uncached", kKeyText, false);
    add_key("nb-short", std::string(62, '7'), true);
    add_key("nb-bad", "zz", false);
  }
  void remove_key(const std::string& id) { (**index().state.lock()).entries.erase(id); }
  NotebookKeyStates keys() { return {index(), cache()}; }
};

// The reply of `command` and the opener lines ("[headless] open ...") the headless host
// logged while it ran.
inline std::pair<std::string, std::string> call_logging_opens(ReadApp& a, const std::string& command,
                                                              const Json& args) {
  ::testing::internal::CaptureStderr();
  std::string reply = a.call(command, args);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string opened;
  for (std::size_t at = 0; (at = log.find("[headless] open ", at)) != std::string::npos;) {
    const std::size_t end = log.find('\n', at);
    opened += log.substr(at, end - at) + "\n";
    at = end;
  }
  return {reply, opened};
}

// The plain spool files under a spool root.
inline std::vector<std::string> plain_spool_files(const fs::path& spool_root) {
  std::vector<std::string> out;
  if (!fs::exists(spool_root / "v")) return out;
  for (const auto& e : fs::directory_iterator(spool_root / "v")) out.push_back(e.path().string());
  return out;
}

}  // namespace quillmar::resources::testing
