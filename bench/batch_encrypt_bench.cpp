// batch_encrypt_files as a window calls it: 16 plain files of range(0) MiB encrypted in one
// call through the full command table (see run_batch_encrypt_bench.sh, which sets the rate
// beside OpenSSL's one-core AES-256-GCM rate). The files live in $QUILLMAR_BENCH_DIR
// (default /dev/shm, so the cipher path is measured rather than a disk); the outputs are
// removed before each timed call. Reports the rise of peak resident memory over the call,
// which must not grow with the file size, and the process CPU time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_app.h"
#include "cpu_meter.h"
#include "note_generator.h"
#include "quillmar/keys/key_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmar;

constexpr const char* kNotebookId = "bench-notebook";
constexpr int kFiles = 16;

fs::path work_dir() {
  const char* env = std::getenv("QUILLMAR_BENCH_DIR");
  fs::path dir = fs::path(env != nullptr ? env : "/dev/shm") / "quillmar-batch-encrypt-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_source(const fs::path& path, std::size_t mib, int seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + static_cast<std::size_t>(seed));
  for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void BM_BatchEncryptFiles(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path dir = work_dir();
  bench::BenchApp app;
  auto& s = app.states();
  if (!keys::register_notebook_key(
           {s.get<keys::NotebookKeyIndex>(), s.get<keys::MasterKeyBytesCache>(), s.get<keys::NotebookKeyPins>()},
           kNotebookId, bench::kBenchKey, "main")
           .ok()) {
    state.SkipWithError("key registration failed");
    return;
  }
  Json jobs = Json::array();
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    write_source(dir / ("plain" + n), mib, i);
    jobs.push_back({{"source_path", (dir / ("plain" + n)).string()},
                    {"dest_path", (dir / ("sealed" + n)).string()},
                    {"mime_type", "application/octet-stream"},
                    {"original_name", "plain" + n}});
  }
  const Json args = {{"notebookId", kNotebookId}, {"jobs", jobs}};
  bench::CpuMeter cpu;
  double peak_rise_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kFiles; ++i) fs::remove(dir / ("sealed" + std::to_string(i)));
    bench::PeakRise rise;
    cpu.start();
    state.ResumeTiming();
    auto [ok, reply] = app.call("batch_encrypt_files", args);
    state.PauseTiming();
    cpu.stop();
    peak_rise_mib = std::max(peak_rise_mib, rise.rise_mib());
    if (!ok) state.SkipWithError(reply.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * mib) << 20);
  state.counters["peak_rise_mib"] = peak_rise_mib;
  state.counters["peak_rss_kib"] = static_cast<double>(bench::peak_rss_kib());
  cpu.report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_BatchEncryptFiles)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
