#pragma once
// Watching one folder for changes of its direct entries (inotify, not recursive), with a
// debounce of our own: a changed path is handed on once a whole debounce period passed
// without a further notification for it, measured on the process clock (so tests move a
// ManualClock instead of waiting).
// Thread safety: Debouncer is a plain value for one thread; FolderWatch's methods from any
// one thread, its handler on the watch's own delivery thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::os {

// Gathers notifications per path and tells which paths have been quiet long enough.
class Debouncer final {
 public:
  explicit Debouncer(std::int64_t timeout_ms) : timeout_ms_(timeout_ms) {}
  // A notification for `path` at `now_ms`; restarts that path's quiet period.
  void note(const std::string& path, std::int64_t now_ms);
  // The paths quiet for at least the timeout at `now_ms`, each once, in the order they
  // were first noted; they are forgotten here.
  std::vector<std::string> take_due(std::int64_t now_ms);
  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    std::string path;
    std::int64_t last_ms;
  };
  std::int64_t timeout_ms_;
  std::vector<Pending> pending_;
};

// What one delivery holds: changed paths (each the folder joined with an entry's name, or
// the folder itself when it was removed or moved), or errors of the watch, never both.
struct WatchBatch {
  std::vector<std::string> paths;
  std::vector<std::string> errors;
};

class FolderWatch final {
 public:
  using Handler = std::function<void(const WatchBatch&)>;

  // Starts the inotify instance and its delivery thread; nothing is watched yet. The tick is
  // how often quiet paths are looked for. Error: the system error text.
  static Result<std::unique_ptr<FolderWatch>> create(std::chrono::milliseconds debounce, Handler handler,
                                                     std::chrono::milliseconds tick);
  static Result<std::unique_ptr<FolderWatch>> create(std::chrono::milliseconds debounce, Handler handler) {
    return create(debounce, std::move(handler), debounce / 4);
  }

  // Watches the direct entries of the folder `path`. Error: the system error text.
  Status add_folder(const std::string& path);

  // Ends the watch without waiting for a handler call that is already running: the
  // delivery thread stops on its own, and the handler with everything it holds lives until
  // that call has returned.
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  struct Shared;

 private:
  explicit FolderWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmar::os
