// The resource reading commands through the application's dispatcher:
// - decrypt_resource_to_file of a chunk file of 64 MiB and of 1 GiB: its rate (compared
//   with `openssl speed -evp aes-256-gcm -bytes 1048576` by run_resource_bench.sh) and the
//   rise of peak memory, which must not grow with the size;
// - load_resource_vcache of a 2 MiB entry, against a floor measured in alternation in the
//   same run: a plain read of the entry file and its AES-256-GCM decryption with libcrypto;
//   beside it the time of the reply's base64 text alone, which the floor does not make.
// Files live under $QUILLMAR_BENCH_DIR (default: the system temp folder), read from the page
// cache after a warm-up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_app.h"
#include "note_generator.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/records/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmar;
using Clock = std::chrono::steady_clock;

constexpr const char* kNotebookId = "bench-notebook";

bool unlock(bench::BenchApp& app) {
  auto& s = app.states();
  return keys::register_notebook_key(
             {s.get<keys::NotebookKeyIndex>(), s.get<keys::MasterKeyBytesCache>(), s.get<keys::NotebookKeyPins>()},
             kNotebookId, bench::kBenchKey, "main")
      .ok();
}

fs::path work_dir(const char* name) {
  const fs::path dir = fs::path(bench::bench_root()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_plain(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
  for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_DecryptResourceToFile(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path dir = work_dir("quillmar-resource-export-bench");
  const crypto::Bytes key = *crypto::decode_hex(bench::kBenchKey);
  write_plain(dir / "plain.bin", mib);
  Status sealed = crypto::encrypt_file_to_chunk_file((dir / "plain.bin").string(), (dir / "res.kq").string(), key,
                                                     "application/octet-stream", "plain.bin", {});
  fs::remove(dir / "plain.bin");
  if (!sealed.ok()) return state.SkipWithError(sealed.message().c_str());
  bench::BenchApp app;
  if (!unlock(app)) return state.SkipWithError("key registration failed");
  const Json args = {{"resourcePath", (dir / "res.kq").string()},
                     {"notebookId", kNotebookId},
                     {"outputPath", (dir / "out.bin").string()}};
  double rise_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dir / "out.bin");  // freeing the last output's blocks is not the export's work
    bench::PeakRise peak;
    state.ResumeTiming();
    auto reply = app.call("decrypt_resource_to_file", args);
    state.PauseTiming();
    rise_mib = std::max(rise_mib, peak.rise_mib());
    if (!reply.first || fs::file_size(dir / "out.bin") != mib << 20) return state.SkipWithError(reply.second.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
  state.counters["peak_rise_mib"] = rise_mib;
  fs::remove_all(dir);
}

// Reads the entry with read(2) and opens it with libcrypto; the plaintext length or -1.
long long floor_load(const std::string& path, const crypto::Bytes& key, std::vector<unsigned char>& file,
                     std::vector<unsigned char>& plain) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  file.clear();
  unsigned char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) file.insert(file.end(), buf, buf + n);
  ::close(fd);
  if (file.size() < 28) return -1;
  const std::size_t n = file.size() - 28;
  plain.resize(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), file.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &len, file.data() + 12, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, file.data() + 12 + n) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? len + fin : -1;
}

void BM_LoadResourceVcache(benchmark::State& state) {
  const fs::path dir = work_dir("quillmar-vcache-bench");
  const crypto::Bytes key = *crypto::decode_hex(bench::kBenchKey);
  std::string content(2 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 17);
  std::ofstream(dir / "img.png", std::ios::binary) << "resource";
  bench::BenchApp app;
  if (!unlock(app)) return state.SkipWithError("key registration failed");
  const fs::path vcache = dir / ".vcache";
  auto saved = app.call("save_resource_vcache", {{"vcacheDir", vcache.string()},
                                                 {"resourcePath", (dir / "img.png").string()},
                                                 {"bytesBase64", encode_base64(content)},
                                                 {"mimeType", "image/png"},
                                                 {"notebookId", kNotebookId}});
  if (!saved.first) return state.SkipWithError(saved.second.c_str());
  const Json args = {
      {"vcacheDir", vcache.string()}, {"resourcePath", (dir / "img.png").string()}, {"notebookId", kNotebookId}};
  const std::string entry = (vcache / "img.png.bin").string();
  std::vector<unsigned char> file, plain;
  auto reply_ok = [](const std::pair<bool, std::string>& r) {
    return r.first && r.second.starts_with("{\"bytes_base64\"");
  };
  if (!reply_ok(app.call("load_resource_vcache", args)) || floor_load(entry, key, file, plain) <= 0) {
    return state.SkipWithError("a pass failed");
  }
  std::vector<double> command_ms, floor_ms, ratios, encode_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = app.call("load_resource_vcache", args);
    command_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    const long long n = floor_load(entry, key, file, plain);
    floor_ms.push_back(ms_since(t0));
    ratios.push_back(command_ms.back() / floor_ms.back());
    // What the reply's base64 text alone costs, which the floor does not make.
    t0 = Clock::now();
    benchmark::DoNotOptimize(encode_base64(std::span<const std::uint8_t>(plain.data() + 13, plain.size() - 13)));
    encode_ms.push_back(ms_since(t0));
    if (!reply_ok(reply) || n != static_cast<long long>(content.size() + 4 + 9)) {
      return state.SkipWithError("a pass failed");
    }
  }
  state.counters["command_ms"] = median(command_ms);
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["base64_ms"] = median(encode_ms);
  fs::remove_all(dir);
}

BENCHMARK(BM_DecryptResourceToFile)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LoadResourceVcache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(41);

}  // namespace

BENCHMARK_MAIN();
