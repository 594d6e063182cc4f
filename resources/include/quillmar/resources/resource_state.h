#pragma once
// Process-wide state of thumbnails and the drag-out server.
// Thread safety: atomics and locks; any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/platform/fair_mutex.h"

namespace quillmar::resources {

// The shared cancel flag of thumbnail generation.
struct ThumbnailCancelState final {
  static constexpr std::string_view kStateName = "ThumbnailCancelState";
  std::atomic<bool> cancel{false};
};

// One file prepared for dragging out. `bytes` wipes itself (whole capacity) when released.
struct DragFile {
  // Never changed once stored: every connection that serves the entry shares these bytes
  // (no copy per client); they are wiped when the entry and its last connection are gone.
  std::shared_ptr<const crypto::SecretBytes> bytes;
  std::string mime_type;
  std::string filename;
  std::int64_t created_nanos = 0;  // monotonic time of insertion (os::clock())
};

// The files prepared for dragging out, by token, and the drag server's port. `mu` is a
// lock whose waiters step aside rather than block a thread; it is never held across
// network input or output. `port` is 0 until the server has bound, then set once.
struct DragFileStore final {
  std::shared_ptr<os::FairMutex> mu = std::make_shared<os::FairMutex>();
  std::map<std::string, DragFile> files;  // guarded by mu
  std::atomic<std::uint16_t> port{0};
};

class DragHttpServer;

// The managed state: a handle to the shared store, and the running server (if any), which
// stops when the state is released at the end of the run.
struct DragFileStoreHandle final {
  static constexpr std::string_view kStateName = "DragFileStoreHandle";
  std::shared_ptr<DragFileStore> store = std::make_shared<DragFileStore>();
  std::shared_ptr<DragHttpServer> server;  // set once by the start hook
};

}  // namespace quillmar::resources
