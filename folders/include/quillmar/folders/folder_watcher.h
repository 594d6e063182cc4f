#pragma once
// The watch of one notebook folder: it tells the windows "external-notes-db-changed" when
// notes.db there was changed or replaced by someone other than this program. The decision
// is the notes.db stamp registry's (db/checkpoint.h), keyed by the canonical folder, where
// the program's own checkpoints are bracketed; this file only feeds it.
// Thread safety: the commands from any thread under the ActiveWatcher lock; the handler on
// the watch's delivery thread.
#include <functional>
#include <memory>
#include <string>

#include "quillmar/folders/folder_state.h"
#include "quillmar/platform/folder_watch.h"
#include "quillmar/records/events.h"
#include "quillmar/records/result.h"

namespace quillmar::folders {

// How long a path must stay quiet before its changes are handled.
inline constexpr std::chrono::milliseconds kNotesDbDebounce{2000};

// What the handler of one watch owns; shared with a handler call still running after the
// watch was released.
struct WatchContext {
  std::function<void(const records::Event&)> emit;  // to every window
  std::string dir_path;                             // as the interface passed it
  std::string key;                                  // the canonical folder, the registry key
  std::string notebook_id;
};

// One batch: when a path's last component is exactly "notes.db" (the first such path
// only), asks the registry whether the change is another program's and emits the event.
// Error batches and batches without notes.db are dropped.
void on_notebook_dir_events(const WatchContext& ctx, const os::WatchBatch& batch);

class FolderWatcher final {
 public:
  FolderWatcher(std::unique_ptr<os::FolderWatch> watch, std::string notebook_id)
      : watch_(std::move(watch)), notebook_id_(std::move(notebook_id)) {}
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  const std::string& notebook_id() const { return notebook_id_; }

 private:
  std::unique_ptr<os::FolderWatch> watch_;
  std::string notebook_id_;
};

// The body of watch_notebook_dir. Keeps a watch of the same notebook id as it is; else
// replaces the active watch. Errors: "監視対象フォルダが存在しません: <dirPath>" (the earlier
// watch kept); "ウォッチャー初期化エラー: <text>" and "監視開始エラー: <text>" (the slot left
// empty); "mutex poisoned: ActiveWatcher".
Status start_notebook_watch(std::function<void(const records::Event&)> emit, ActiveWatcher& active,
                            const std::string& notebook_id, const std::string& dir_path);

// The body of unwatch_notebook_dir: releases the active watch, if any, without waiting for
// its handler. Error: "mutex poisoned: ActiveWatcher".
Status stop_notebook_watch(ActiveWatcher& active);

// Sets the marker to now. Error: "mutex poisoned: NotesDbWriteMarker".
Status mark_notes_db_written(NotesDbWriteMarker& marker);

}  // namespace quillmar::folders
