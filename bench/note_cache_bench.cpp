// `batch_read_note_cache` of 10,000 encrypted cache files of about 4 KB each (a note text
// of 2,000 characters, sealed and written as the interface writes ".content_cache.enc"),
// one synchronous call through the application's dispatcher, against the floor: a plain
// loop that reads each file, takes the two hex members out, decodes them and opens the
// AES-256-GCM seal with libcrypto. The files are made once per run in
// $QUILLMAR_BENCH_DIR (default the temp folder); both cases read them warm from the page
// cache. Run both in one process: their ratio is the figure.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_app.h"
#include "note_generator.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/keys/key_state.h"

namespace {

using namespace quillmar;

constexpr int kFiles = 10000;
constexpr std::size_t kContentChars = 2000;
const std::string kKeyHex = "5f0e1d2c3b4a59687766554433221100ffeeddccbbaa99887766554433221100";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "[note_cache_bench] %s\n", what.c_str());
  std::abort();
}

// The cache files, written once: <root>/shard_NNNN/<note>/.content_cache.enc.
const std::vector<std::string>& cache_paths() {
  static const std::vector<std::string> paths = [] {
    const std::string root = bench::bench_root() + "/quillmar-note-cache-bench";
    std::filesystem::remove_all(root);
    auto key = crypto::decode_hex(kKeyHex);
    std::vector<std::string> out;
    std::size_t bytes = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = root + "/shard_" + std::to_string(i / 1000) + "/note" + std::to_string(i);
      std::filesystem::create_directories(folder);
      std::string content;
      while (content.size() < kContentChars) content += "note " + std::to_string(i) + " line of cached text; ";
      content.resize(kContentChars);
      const std::string plain = json::dump(Json{{"version", 1}, {"content", content}});
      auto blob = crypto::encrypt_blob(crypto::as_bytes(plain), *key);
      if (!blob.ok()) die(blob.status().message());
      std::string text;
      crypto::write_encrypted_blob_json(text, *blob);
      bytes += text.size();
      out.push_back(folder + "/.content_cache.enc");
      std::ofstream(out.back(), std::ios::binary) << text;
    }
    std::fprintf(stderr, "[note_cache_bench] %d files, %.0f bytes each on average\n", kFiles,
                 static_cast<double>(bytes) / kFiles);
    return out;
  }();
  return paths;
}

bench::BenchApp& app() {
  static bench::BenchApp* a = [] {
    auto* made = new bench::BenchApp();
    auto& index = made->states().get<keys::NotebookKeyIndex>();
    (**index.state.lock()).entries["nb"].key_hex = crypto::SecretBytes::from_text(kKeyHex);
    return made;
  }();
  return *a;
}

void BM_BatchReadNoteCache(benchmark::State& state) {
  const auto& paths = cache_paths();
  Json args = {{"cachePaths", paths}, {"notebookId", "nb"}};
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    auto [ok, reply] = app().call("batch_read_note_cache", args);
    if (!ok || reply.find("\"content\":null") != std::string::npos) die("a cache file did not read back");
    reply_bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_mib"] = static_cast<double>(reply_bytes) / (1 << 20);
}

// The hex text of member `name` in the blob's JSON text.
std::string_view member(std::string_view text, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const auto start = text.find(key);
  if (start == std::string_view::npos) die("no member " + std::string(name));
  const auto from = start + key.size();
  return text.substr(from, text.find('"', from) - from);
}

void BM_ReadAndDecryptFloor(benchmark::State& state) {
  const auto& paths = cache_paths();
  auto key = crypto::decode_hex(kKeyHex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::size_t plain_bytes = 0;
  for (auto _ : state) {
    plain_bytes = 0;
    for (const auto& path : paths) {
      std::string text;
      {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      auto nonce = crypto::decode_hex(member(text, "nonce"));
      auto sealed = crypto::decode_hex(member(text, "ciphertext"));
      if (!nonce.ok() || !sealed.ok() || sealed->size() < 16) die("bad blob");
      const std::size_t n = sealed->size() - 16;
      std::vector<unsigned char> plain(n);
      int len = 0;
      bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce->data()) == 1 &&
                EVP_DecryptUpdate(ctx, plain.data(), &len, sealed->data(), static_cast<int>(n)) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed->data() + n) == 1 &&
                EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
      if (!ok) die("decrypt failed");
      plain_bytes += n;
      benchmark::DoNotOptimize(plain.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.counters["plain_mib"] = static_cast<double>(plain_bytes) / (1 << 20);
}

BENCHMARK(BM_BatchReadNoteCache)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadAndDecryptFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
