#pragma once
// The application as a window reaches it, for benchmarks: the managed state and the full
// command table of the program behind the real dispatcher and runtime, with notebooks
// opened into its pool the way an unlock leaves them. `call` sends one command message and
// waits for its reply text. Also the peak-resident-set probes of the memory figures.
// Thread safety: one benchmark thread drives it; commands run on its runtime.
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "quillmar/headless/headless_host.h"
#include "quillmar/records/json.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/shell/state_registry.h"

namespace quillmar::bench {

class BenchApp final {
 public:
  BenchApp();
  ~BenchApp();
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  // Opens <folder>/notes.db with the bench key into the pool (replacing an open entry);
  // aborts on failure.
  void open_notebook(const std::string& folder);
  // Drops the pool entry of the folder (its connections close).
  void close_notebook(const std::string& folder);

  // The managed state, for a benchmark that registers a key the way an unlock does.
  shell::StateRegistry& states() { return states_; }

  // ok and the reply text (or the error text).
  std::pair<bool, std::string> call(const std::string& name, Json args);

 private:
  std::istringstream in_;
  std::ostringstream out_;
  headless::HeadlessHost host_{in_, out_};
  std::unique_ptr<shell::Runtime> runtime_;
  shell::StateRegistry states_;
  std::unique_ptr<shell::AppHandle> app_;
  shell::CommandTable table_;
  std::unique_ptr<shell::Dispatcher> dispatcher_;
  std::string data_dir_;
};

// Resident set now and its high-water mark since start or the last reset, in KiB.
long rss_kib();
long peak_rss_kib();
// Lowers the high-water mark to the current resident set (Linux clear_refs "5"); false
// when the kernel refuses.
bool trim_and_reset_peak_rss();

// The rise of the high-water mark over the resident set at construction, which first hands
// free heap back to the kernel (so that reused heap cannot hide new use) and lowers the
// mark: what the work done since then needed at its peak.
class PeakRise final {
 public:
  PeakRise() : armed_(trim_and_reset_peak_rss()), before_kib_(rss_kib()) {}
  bool armed() const { return armed_; }
  double before_mib() const { return static_cast<double>(before_kib_) / 1024; }
  double rise_mib() const { return static_cast<double>(peak_rss_kib() - before_kib_) / 1024; }

 private:
  bool armed_;
  long before_kib_;
};

}  // namespace quillmar::bench
