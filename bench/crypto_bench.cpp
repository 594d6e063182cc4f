// Streaming encryption and decryption of a chunk file, for comparison with a copy of the
// same size in the same folder (see run_crypto_bench.sh). The work folder is
// $QUILLMAR_BENCH_DIR (default /tmp); on a disk the writer's fsync is part of the time, on
// tmpfs the cipher path is. The destination is removed before each timed call, as the
// copy's is: freeing the previous file's blocks is the file system's work, not ours.
// Each run also reports the process's peak resident memory, which must not grow with the
// file size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"

namespace {

namespace fs = std::filesystem;
using quillmar::crypto::Bytes;

const Bytes kKey(32, 0x5a);

fs::path work_dir() {
  const char* env = std::getenv("QUILLMAR_BENCH_DIR");
  fs::path dir = fs::path(env != nullptr ? env : "/tmp") / "quillmar-crypto-bench";
  fs::create_directories(dir);
  return dir;
}

// Peak resident set (VmHWM) in KiB, from the kernel's process status.
double peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

void write_source(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
  for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void BM_EncryptChunkFileStreaming(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path dir = work_dir();
  write_source(dir / "plain.bin", mib);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dir / "sealed.kq");
    state.ResumeTiming();
    auto st = quillmar::crypto::encrypt_file_to_chunk_file((dir / "plain.bin").string(), (dir / "sealed.kq").string(),
                                                           kKey, "application/octet-stream", "plain.bin", {});
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * (1 << 20)));
  state.counters["peak_rss_kib"] = peak_rss_kib();
  fs::remove_all(dir);
}

void BM_DecryptChunkFileStreaming(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path dir = work_dir();
  write_source(dir / "plain.bin", mib);
  auto st = quillmar::crypto::encrypt_file_to_chunk_file((dir / "plain.bin").string(), (dir / "sealed.kq").string(),
                                                         kKey, "application/octet-stream", "plain.bin", {});
  if (!st.ok()) state.SkipWithError(st.message().c_str());
  fs::remove(dir / "plain.bin");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dir / "out.bin");
    state.ResumeTiming();
    st = quillmar::crypto::decrypt_chunk_file_to_path((dir / "sealed.kq").string(), (dir / "out.bin").string(), kKey);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * (1 << 20)));
  state.counters["peak_rss_kib"] = peak_rss_kib();
  fs::remove_all(dir);
}

BENCHMARK(BM_EncryptChunkFileStreaming)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DecryptChunkFileStreaming)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
