// batch_migrate_resources_to_v4 as a window drives it, through the full command table: 64
// version-2 resources of 4 MiB in one note folder's numbered folder rewritten as version 4.
// Every byte is decrypted and encrypted once, on the pool's two workers, and each file is
// held whole in memory while it is rewritten. run_migrate_v4_bench.sh sets the rate beside
// OpenSSL's one-core AES-256-GCM rate. Files live in $QUILLMAR_BENCH_DIR (the script's
// default /dev/shm).
#include <benchmark/benchmark.h>
// The fixture builder below reports a failed seal the test way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_app.h"
#include "cpu_meter.h"
#include "note_generator.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/keys/key_registry.h"
#include "read_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmar;

constexpr int kResources = 64;
constexpr std::size_t kResourceBytes = 4u << 20;

void BM_MigrateResourcesToV4(benchmark::State& state) {
  const fs::path dir = fs::path(bench::bench_root()) / "quillmar-migrate-v4-bench";
  fs::remove_all(dir);
  const fs::path originals = dir / "originals";
  const fs::path shard = dir / "note" / "._data" / "res_0001";
  fs::create_directories(originals);
  bench::BenchApp app;
  auto& s = app.states();
  const keys::KeyState key_state{s.get<keys::NotebookKeyIndex>(), s.get<keys::MasterKeyBytesCache>(),
                                 s.get<keys::NotebookKeyPins>()};
  if (!keys::register_notebook_key(key_state, "nb", bench::kBenchKey, "main").ok()) {
    return state.SkipWithError("key registration failed");
  }
  const crypto::SecretBytes key = std::move(*crypto::decode_master_key_hex(bench::kBenchKey));
  const crypto::Bytes plain = resources::testing::pattern(kResourceBytes);
  for (int i = 0; i < kResources; ++i) {
    const crypto::Bytes file = resources::testing::chunk_file(2, plain, 1u << 20, key);
    quillmar::testing::write_file(originals / ("r" + std::to_string(i) + ".png"),
                                  std::string(file.begin(), file.end()));
  }

  const Json args = {{"noteFolderPaths", {(dir / "note").string()}}, {"notebookId", "nb"}};
  bench::CpuMeter cpu;
  double seconds = 0, peak_rise_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(shard);
    fs::create_directories(shard);
    for (const auto& e : fs::directory_iterator(originals)) fs::copy_file(e.path(), shard / e.path().filename());
    state.ResumeTiming();
    bench::PeakRise rise;
    cpu.start();
    const auto t = std::chrono::steady_clock::now();
    auto [ok, reply] = app.call("batch_migrate_resources_to_v4", args);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    cpu.stop();
    peak_rise_mib = std::max(peak_rise_mib, rise.rise_mib());
    if (!ok) return state.SkipWithError(reply.c_str());
    if (quillmar::testing::read_file(shard / "r0.png")[2] != 4) return state.SkipWithError("r0.png was not migrated");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["migrate_mib_s"] = kResources * (static_cast<double>(kResourceBytes) / (1 << 20)) / (seconds / n);
  state.counters["peak_rise_mib"] = peak_rise_mib;
  state.counters["peak_rss_kib"] = static_cast<double>(bench::peak_rss_kib());
  cpu.report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_MigrateResourcesToV4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
