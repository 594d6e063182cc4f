#pragma once
// Single-call latencies of a benchmark case, reported as the counters "p50_ms" and
// "p90_ms". Thread safety: one benchmark thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace quillmar::bench {

struct Latencies {
  std::vector<double> ms;
  void report(benchmark::State& state) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  }
};

}  // namespace quillmar::bench
