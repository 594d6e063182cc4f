#pragma once
// Process-wide state of thumbnails and the drag-out server.
// Thread safety: atomics and locks; any thread.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmar::resources {

// The shared cancel flag of thumbnail generation.
struct ThumbnailCancelState final {
  static constexpr std::string_view kStateName = "ThumbnailCancelState";
  std::atomic<bool> cancel{false};
};

// Files prepared for dragging out, by token; one holder at a time.
struct DragFileStoreHandle final {
  static constexpr std::string_view kStateName = "DragFileStoreHandle";
  struct DragFile {
    std::string path;
    std::string file_name;
  };
  std::mutex mu;
  std::map<std::string, DragFile> files;
};

}  // namespace quillmar::resources
