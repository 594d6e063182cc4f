#pragma once
// One notebook on disk for the vault tests: resource files written by crypto's own
// writers into numbered and two-character shard folders, a legacy resource, damaged
// files, and the key and root registered in real managed state.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/records/base64.h"
#include "quillmar/resources/vault_protocol.h"
#include "quillmar/shell/state_registry.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/threads.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::resources::testing {

namespace fs = std::filesystem;
using quillmar::testing::write_file;

inline crypto::Bytes vault_pattern(std::size_t n) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return b;
}

struct VaultFixture {
  // Each request runs on a worker thread that goes on a little after it has answered; the
  // fixture lets those end before its files go (and before the process exits under the
  // leak checker, which would find a worker's library state still held).
  const int threads_at_start = quillmar::testing::process_threads();
  quillmar::testing::TempDir tmp;
  fs::path root = tmp / "vault" / "NB";
  fs::path data = root / "shard_0001" / "note1" / "._data";
  crypto::SecretBytes key = crypto::SecretBytes(crypto::ByteView(vault_pattern(32)));
  shell::StateRegistry states;

  VaultFixture() {
    fs::create_directories(data / "res_0001");
    fs::create_directories(data / "res_0002");
    fs::create_directories(data / "bi");
    write_chunk(data / "res_0001" / "small.png", 1000, "image/png");
    write_chunk(data / "res_0002" / "empty.bin", 0, "application/octet-stream");
    write_chunk(data / "bi" / "big.bin", 10485760, "video/mp4");
    write_legacy(data / "legacy.png");
    // The last byte of a one-chunk file is its chunk's tag.
    write_chunk(data / "res_0001" / "flipped.bin", 1000, "image/png");
    flip_last_byte(data / "res_0001" / "flipped.bin");
    // Sealed under another key: its metadata cannot be opened with the notebook's.
    crypto::SecretBytes other(crypto::ByteView(vault_pattern(33)).subspan(1));
    auto pt = vault_pattern(10);
    EXPECT_TRUE(
        crypto::write_chunk_file_from_bytes(pt, (data / "res_0001" / "otherkey.bin").string(), other, "image/png", "")
            .ok());
    write_chunk(data / "res_0001" / "badmime.bin", 10, "text/plain\r\nX-Injected: 1");
    write_chunk(tmp / "vault" / "outside.png", 10, "image/png");

    states.manage(std::make_shared<folders::NotebookRootIndex>());
    states.manage(std::make_shared<keys::NotebookKeyIndex>());
    states.manage(std::make_shared<keys::MasterKeyBytesCache>());
    EXPECT_TRUE(folders::register_notebook_root(roots(), "nb", root.string()).ok());
    unlock("nb");
  }

  ~VaultFixture() {
    quillmar::testing::wait_until([this] { return quillmar::testing::process_threads() <= threads_at_start; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(1));
  }
  VaultFixture(const VaultFixture&) = delete;
  VaultFixture& operator=(const VaultFixture&) = delete;

  folders::NotebookRootIndex& roots() { return states.get<folders::NotebookRootIndex>(); }

  void unlock(const std::string& id) {
    std::string hex = crypto::encode_hex(key);
    (**states.get<keys::NotebookKeyIndex>().state.lock()).entries[id].key_hex = crypto::SecretBytes::from_text(hex);
    (**states.get<keys::MasterKeyBytesCache>().state.lock())
        .entries.push_back({crypto::SecretBytes::from_text(hex), key.clone()});
  }

  void write_chunk(const fs::path& p, std::size_t size, const std::string& mime) {
    auto pt = vault_pattern(size);
    ASSERT_TRUE(crypto::write_chunk_file_from_bytes(pt, p.string(), key, mime, "").ok());
  }

  void write_legacy(const fs::path& p) {
    // A PNG signature, so that the sniffed type is image/png.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');
    std::string inner = "{\"base64\":\"" + encode_base64(png) + "\"}";
    auto blob = crypto::encrypt_blob(crypto::as_bytes(inner), key);
    ASSERT_TRUE(blob.ok());
    std::string out;
    crypto::write_encrypted_blob_json(out, *blob);
    write_file(p, out);
  }

  static void flip_last_byte(const fs::path& p) {
    std::string bytes = quillmar::testing::read_file(p);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    write_file(p, bytes);
  }

  // One request through the handler, waiting for its answer from whichever thread.
  shell::SchemeAnswer get(const std::string& query, shell::HeaderList headers = {}) {
    auto done = std::make_shared<std::promise<shell::SchemeAnswer>>();
    auto answered = done->get_future();
    handle_vault_protocol(states, {"vault://localhost/resource?" + query, std::move(headers)},
                          [done](shell::SchemeAnswer a) { done->set_value(std::move(a)); });
    return answered.get();
  }
};

inline std::string answer_text(const shell::SchemeAnswer& a) { return {a.body.begin(), a.body.end()}; }

// "Name: value" lines in order, joined by "; ".
inline std::string headers_of(const shell::SchemeAnswer& a) {
  std::string out;
  for (const auto& [n, v] : a.headers) out += (out.empty() ? "" : "; ") + n + ": " + v;
  return out;
}

}  // namespace quillmar::resources::testing
