#pragma once
// CpuMeter: the process CPU time (every thread, user and system) and minor page faults
// spent in the timed sections of a benchmark, reported per iteration as the counters
// "cpu_ms" and "faults". On a shared machine CPU time moves less than wall time when other
// work takes the cores; faults are first touches of fresh memory, which cost far more on
// some virtual machines than on bare metal. Thread safety: one benchmark thread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace quillmar::bench {

class CpuMeter final {
 public:
  void start() { started_ = now(); }
  void stop() {
    Sample s = now();
    ms_ += s.ms - started_.ms;
    faults_ += s.faults - started_.faults;
  }
  void report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    const auto n = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = ms_ / n;
    state.counters["faults"] = static_cast<double>(faults_) / n;
  }

 private:
  struct Sample {
    double ms = 0;
    long faults = 0;
  };
  static Sample now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt};
  }
  Sample started_;
  double ms_ = 0;
  long faults_ = 0;
};

}  // namespace quillmar::bench
