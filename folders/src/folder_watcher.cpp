/*
 * Keeps at most one notebook folder watch and turns changes to its notes.db into events for the
 * window. Start and stop fill and empty the slot in ActiveWatcher under its lock, while the
 * callback works from its own shared context and never takes that lock. An event goes out only
 * when db::stamp_watch_event accepts the context's key, which start stamps first.
 */
#include "quillmar/folders/folder_watcher.h"

#include "quillmar/db/checkpoint.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"

namespace quillmar::folders {

void on_notebook_dir_events(const WatchContext& ctx, const os::WatchBatch& batch) {
  // A batch with any error is dropped whole, even if it also names notes.db.
  if (!batch.errors.empty()) return;
  bool touches_notes_db = false;
  for (const auto& path : batch.paths) {
    if (os::file_name(path) == "notes.db") {
      touches_notes_db = true;
      break;
    }
  }
  if (!touches_notes_db || !db::stamp_watch_event(ctx.key)) return;
  try {
    ctx.emit(records::make_event(records::kExternalNotesDbChanged, records::NotebookIdPayload{ctx.notebook_id}));
  } catch (...) {
    // a window that cannot be told is no reason to end the watch
  }
}

Status start_notebook_watch(std::function<void(const records::Event&)> emit, ActiveWatcher& active,
                            const std::string& notebook_id, const std::string& dir_path) {
  auto st = os::stat_path(dir_path);
  auto canonical = os::canonicalize(dir_path);
  if (!st.ok() || !st->is_dir || !canonical.ok()) return Status::Error("監視対象フォルダが存在しません: " + dir_path);
  auto slot = active.watcher.lock();
  if (!slot.ok()) return slot.take_status();
  std::shared_ptr<FolderWatcher>& current = **slot;
  // The id alone decides: a second start for the same notebook keeps the running watch, and the
  // new emit is dropped.
  if (current && current->notebook_id() == notebook_id) return Status::Ok();
  // Let go before the new watch is made, so any failure below leaves the slot empty.
  current.reset();

  auto ctx = std::make_shared<WatchContext>(WatchContext{std::move(emit), dir_path, *canonical, notebook_id});
  auto watch =
      os::FolderWatch::create(kNotesDbDebounce, [ctx](const os::WatchBatch& b) { on_notebook_dir_events(*ctx, b); });
  if (!watch.ok()) return Status::Error("ウォッチャー初期化エラー: " + watch.status().message());
  // Stamped before the folder is added, because events can arrive as soon as it is.
  db::stamp_watch_start(ctx->key);
  if (Status added = (*watch)->add_folder(dir_path); !added.ok()) {
    return Status::Error("監視開始エラー: " + added.message());
  }
  current = std::make_shared<FolderWatcher>(std::move(watch).value(), notebook_id);
  return Status::Ok();
}

Status stop_notebook_watch(ActiveWatcher& active) {
  // Declared outside the block so that the watcher, if this is its last owner, is destroyed after
  // the lock is released.
  std::shared_ptr<FolderWatcher> released;
  {
    auto slot = active.watcher.lock();
    if (!slot.ok()) return slot.take_status();
    released = std::move(**slot);
  }
  return Status::Ok();
}

Status mark_notes_db_written(NotesDbWriteMarker& marker) {
  auto at = marker.last_write_mono_ms.lock();
  if (!at.ok()) return at.take_status();
  **at = os::clock().mono_millis();
  return Status::Ok();
}

}  // namespace quillmar::folders
