// batch_read_encrypted_notes over 10,000 encrypted note files (bodies of the note generator,
// median near 4 KB) through the application's dispatcher, against a floor measured in the
// same run: a plain loop that reads each file, cuts out its two hex members, decodes them
// and opens them with libcrypto's AES-256-GCM. The two run in alternation, so load on a
// shared machine touches both alike; the counters give the medians of both and the median
// of the pairs' ratios.
// Files live under $QUILLMAR_BENCH_DIR (default: the system temp folder), read from the page
// cache after a first warm-up pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_app.h"
#include "note_generator.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/keys/key_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmar;
using Clock = std::chrono::steady_clock;

constexpr int kNotes = 10000;
constexpr const char* kNotebookId = "bench-notebook";

// The note files, written once per run; the body bytes, for the report.
std::vector<std::string> write_note_files(const fs::path& dir, const crypto::Bytes& key, std::size_t& body_bytes) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> paths;
  body_bytes = 0;
  for (const auto& row : bench::generate_notes(kNotes)) {
    auto blob = crypto::encrypt_blob(crypto::as_bytes(row.content), key);
    const std::string path = (dir / (row.id + ".json")).string();
    std::ofstream(path, std::ios::binary) << json::to_text(*blob);
    paths.push_back(path);
    body_bytes += row.content.size();
  }
  return paths;
}

// The floor's own hex decoder: a table, and no checks beyond what the benchmark's files need.
bool floor_hex(std::string_view text, std::vector<unsigned char>& out) {
  static const auto kValues = [] {
    std::array<unsigned char, 256> v{};
    v.fill(0xff);
    for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) v['a' + c] = v['A' + c] = static_cast<unsigned char>(10 + c);
    return v;
  }();
  out.resize(text.size() / 2);
  unsigned char bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char hi = kValues[static_cast<unsigned char>(text[2 * i])];
    const unsigned char lo = kValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= static_cast<unsigned char>(hi | lo);
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return (bad & 0xf0) == 0;
}

std::string_view member(std::string_view text, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const auto start = text.find(key);
  if (start == std::string_view::npos) return {};
  const auto from = start + key.size();
  return text.substr(from, text.find('"', from) - from);
}

// Reads and opens every file; the plaintext bytes, or -1 on a failure.
long long floor_pass(const std::vector<std::string>& paths, const crypto::Bytes& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string text;
  std::vector<unsigned char> nonce, sealed, plain;
  long long total = 0;
  char buf[65536];
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    text.clear();
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!floor_hex(member(text, "nonce"), nonce) || !floor_hex(member(text, "ciphertext"), sealed) ||
        sealed.size() < 16) {
      return -1;
    }
    const std::size_t n = sealed.size() - 16;
    plain.resize(n + 16);
    int len = 0, fin = 0;
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n) != 1 ||
        EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) != 1) {
      return -1;
    }
    total += len + fin;
  }
  EVP_CIPHER_CTX_free(ctx);
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_BatchReadEncryptedNotes(benchmark::State& state) {
  const crypto::Bytes key = *crypto::decode_hex(bench::kBenchKey);
  const fs::path dir = fs::path(bench::bench_root()) / "quillmar-batch-read-bench";
  std::size_t body_bytes = 0;
  const auto paths = write_note_files(dir, key, body_bytes);
  bench::BenchApp app;
  auto& states = app.states();
  Status registered =
      keys::register_notebook_key({states.get<keys::NotebookKeyIndex>(), states.get<keys::MasterKeyBytesCache>(),
                                   states.get<keys::NotebookKeyPins>()},
                                  kNotebookId, bench::kBenchKey, "main");
  if (!registered.ok()) return state.SkipWithError(registered.message().c_str());
  const Json args = {{"notePaths", paths}, {"notebookId", kNotebookId}};

  // The reply is checked, and released, outside the timed part: both are the caller's work.
  auto reply_ok = [](const std::pair<bool, std::string>& reply) {
    return reply.first && reply.second.starts_with("[{") && reply.second.find("\"error\":\"") == std::string::npos;
  };
  // Warm-up: the page cache, the allocator and the runtime's threads.
  if (!reply_ok(app.call("batch_read_encrypted_notes", args)) || floor_pass(paths, key) <= 0) {
    return state.SkipWithError("a pass failed");
  }

  std::vector<double> command_ms, floor_ms, ratios;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = app.call("batch_read_encrypted_notes", args);
    command_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    const long long plain = floor_pass(paths, key);
    floor_ms.push_back(ms_since(t0));
    ratios.push_back(command_ms.back() / floor_ms.back());
    if (!reply_ok(reply) || plain != static_cast<long long>(body_bytes)) return state.SkipWithError("a pass failed");
    reply_bytes = reply.second.size();
  }
  const double cmd = median(command_ms), floor = median(floor_ms);
  state.counters["command_ms"] = cmd;
  state.counters["floor_ms"] = floor;
  // The median of the pairs' ratios: each pair ran back to back, under the same load.
  state.counters["ratio"] = median(ratios);
  state.counters["notes"] = kNotes;
  state.counters["body_mib"] = static_cast<double>(body_bytes) / (1 << 20);
  state.counters["reply_mib"] = static_cast<double>(reply_bytes) / (1 << 20);
  fs::remove_all(dir);
}

BENCHMARK(BM_BatchReadEncryptedNotes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
