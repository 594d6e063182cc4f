#pragma once
// Process-wide state of notebook folders: registered roots, the program's own last
// notes.db write and the folder watcher.
// Thread safety: poisonable locks; any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/mutex.h"

namespace quillmar::folders {

// Notebook id to the notebook's canonical root folder.
struct NotebookRootIndex final {
  static constexpr std::string_view kStateName = "NotebookRootIndex";
  Poisonable<std::map<std::string, std::string>> roots{"NotebookRootIndex"};
};

// Monotonic time (ms) of the program's own last notes.db write; the start time at first.
struct NotesDbWriteMarker final {
  static constexpr std::string_view kStateName = "NotesDbWriteMarker";
  Poisonable<std::int64_t> last_write_mono_ms{"NotesDbWriteMarker", os::clock().mono_millis()};
};

class FolderWatcher;  // the inotify watcher of one notebook folder

struct ActiveWatcher final {
  static constexpr std::string_view kStateName = "ActiveWatcher";
  Poisonable<std::shared_ptr<FolderWatcher>> watcher{"ActiveWatcher"};
};

}  // namespace quillmar::folders
