/*
 * Holds the handlers for folder queries, the notebook watcher and the structure walk of an import.
 * The disk space and folder size commands first make the path canonical and test it against the
 * registered roots. Longer walks run as blocking jobs; the import walk shares its state with the
 * handler, which reports progress until the walk is done. Watcher, write marker and root registry
 * are managed state, reached through the invocation.
 */
#include "quillmar/folders/folder_services.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "quillmar/folders/data_dir_scan.h"
#include "quillmar/folders/folder_import.h"
#include "quillmar/folders/folder_info.h"
#include "quillmar/folders/folder_watcher.h"
#include "quillmar/folders/resource_listing.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/events.h"

namespace quillmar::folders {

namespace {

using shell::Invocation;
using shell::Reply;

constexpr std::string_view kBlockingFailed = "spawn_blocking失敗: ";
constexpr std::chrono::milliseconds kProgressEvery{200};

// The scope tests compare path components, so links and ".." must be resolved first; otherwise a
// path that reads as inside a root could lead out of it.
Result<std::string> canonical_for_scope(const std::string& path) {
  auto canonical = os::canonicalize(path);
  if (!canonical.ok()) return Status::Error("パス解決失敗: " + canonical.status().message());
  return canonical;
}

Reply free_disk_space_command(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  QM_ASSIGN_OR_RETURN(std::string canonical, canonical_for_scope(path));
  // This test also admits the vault folder itself, the one that holds a root.
  QM_ASSIGN_OR_RETURN(bool admitted, path_in_root_or_vault(inv.state<NotebookRootIndex>(), canonical));
  if (!admitted) return Status::Error("Vault フォルダ外のパスの空き容量は取得できません");
  auto free = os::free_space(path);
  if (!free.ok()) return Status::Error("GetDiskFreeSpaceExW 失敗: path=" + path);
  return shell::json_reply(*free);
}

Reply folder_size_command(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  QM_ASSIGN_OR_RETURN(std::string canonical, canonical_for_scope(path));
  // Stricter than the disk space test: once a root is registered, the vault folder itself is
  // refused, though folders below it are admitted.
  QM_ASSIGN_OR_RETURN(bool admitted, path_in_root_or_below_vault(inv.state<NotebookRootIndex>(), canonical));
  if (!admitted) return Status::Error("Vault フォルダ外のパスのサイズは取得できません");
  // The canonical path that passed the test is the one measured, not the caller's spelling.
  QM_ASSIGN_OR_RETURN(std::uint64_t total,
                      inv.app().runtime().blocking_job(
                          kBlockingFailed, [&]() -> Result<std::uint64_t> { return folder_size_bytes(canonical); }));
  return shell::json_reply(total);
}

Reply folder_mtime_command(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  // The milliseconds stay text, so the reply is a JSON string of digits and not a number.
  QM_ASSIGN_OR_RETURN(std::string millis, folder_mtime_millis_text(path));
  return shell::json_reply(millis);
}

Reply path_type_command(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  // A path whose stat fails is an error here, not a type of its own, so callers must expect a
  // failure for a missing path.
  auto st = os::stat_path(path);
  if (!st.ok()) return Status::Error("パス情報取得エラー: " + st.status().message());
  return json::dump(Json{{"is_dir", st->is_dir}});
}

Reply watch_command(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_PATH_ARG(std::string, dir_path, inv, "dirPath");
  // The host outlives the managed state, so a handler still running while the state is
  // torn down at exit still has somewhere to send.
  shell::Host* host = &inv.app().host();
  // The event handler captures just the host pointer, by value, because `inv` belongs to this call
  // while the watch goes on after it returns.
  QM_TRY(start_notebook_watch([host](const records::Event& e) { host->emit(e.name, "*", e.payload_json); },
                              inv.state<ActiveWatcher>(), notebook_id, dir_path));
  return shell::null_reply();
}

Reply unwatch_command(Invocation& inv) {
  QM_TRY(stop_notebook_watch(inv.state<ActiveWatcher>()));
  return shell::null_reply();
}

Reply mark_written_command(Invocation& inv) {
  QM_TRY(mark_notes_db_written(inv.state<NotesDbWriteMarker>()));
  return shell::null_reply();
}

Reply data_dir_scan_command(Invocation& inv) {
  QM_PATH_ARG(std::string, data_dir, inv, "dataDirPath");
  QM_PATH_ARG(std::string, notebook, inv, "notebookPath");
  QM_ASSIGN_OR_RETURN(records::ScanDataDirDeepResult result, scan_data_dir_deep(data_dir, notebook));
  return shell::json_reply(result);
}

// Builds the handler for both resource listings. The depth is captured by value because the
// handler is called long after this function has returned.
shell::Handler resources_command(ListingDepth depth) {
  return [depth](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, folder, inv, "noteFolderPath");
    QM_ASSIGN_OR_RETURN(
        records::ScanResourcesResult result,
        inv.app().runtime().blocking_job(
            kBlockingFailed, [&]() -> Result<records::ScanResourcesResult> { return scan_resources(folder, depth); }));
    return shell::json_reply(result);
  };
}

// What the walk job, the progress ticker and the command share.
struct ImportWalk {
  // The job's own copy of the path, so that it needs nothing from the handler's frame.
  std::string picked;
  // Raised by the walk and read by the ticker at the same time, hence atomic. It counts files
  // alone, so the final list can be longer by its folder entries.
  std::atomic<std::uint64_t> files_found{0};
  // Guards the two plain fields below: the handler may read them only after it has seen true.
  std::atomic<bool> done{false};
  std::vector<records::FolderStructureEntry> entries;  // written by the job before `done`
  std::optional<std::string> failure;                  // likewise
};

Reply resolve_structure_command(Invocation& inv) {
  QM_PATH_ARG(std::string, picked, inv, "folderPath");
  auto st = os::stat_path(picked);
  if (!st.ok() || !st->is_dir) return Status::Error("指定されたパスはフォルダではありません");
  // Shared ownership keeps the state alive for the job even if this handler leaves before the walk
  // ends.
  auto walk = std::make_shared<ImportWalk>();
  walk->picked = picked;
  // Both catches matter: an exception that skipped the store of `done` would leave the loop below
  // waiting forever.
  inv.app().runtime().spawn_blocking([walk] {
    try {
      walk->entries = folder_structure(walk->picked, walk->files_found);
    } catch (const std::exception& e) {
      walk->failure = std::string("folder walk failed: ") + e.what();
    } catch (...) {
      walk->failure = "folder walk failed";
    }
    // Must stay the last step of the job, since the handler reads the entries and the failure
    // without a lock once this is set.
    walk->done.store(true);
  });
  // This task is the ticker: it reports on a fixed rhythm and, since the flag is read after
  // each report, sends at least one, the last with the final count, before the answer.
  for (;;) {
    inv.app().runtime().sleep_for(kProgressEvery);
    // Read before the counter is loaded: if the walk has finished by now, the count sent below is
    // final. Testing the flag only after the send could end the loop on an older count.
    bool finished = walk->done.load();
    try {
      auto ev = records::make_event(records::kFolderScanProgress,
                                    records::FolderScanProgressPayload{walk->files_found.load()});
      inv.app().emit_all(ev.name, ev.payload_json);
    } catch (...) {
      // a progress report that cannot be sent is not the walk's failure
    }
    if (finished) break;
  }
  // Safe to read now, as the loop ends only after `done` was seen. A failed walk gives its error
  // alone, and entries gathered so far are not sent.
  if (walk->failure) return Status::Error(*walk->failure);
  return shell::json_reply(walk->entries);
}

}  // namespace

// The four commands added with add_async are those whose handlers use the runtime, to run a job or
// to sleep; the others do their work directly in the call.
void register_folder_service_commands(shell::CommandTable& table) {
  table.add_sync("get_free_disk_space", free_disk_space_command);
  table.add_async("get_folder_size", folder_size_command);
  table.add_sync("get_folder_mtime", folder_mtime_command);
  table.add_sync("check_path_type", path_type_command);
  table.add_sync("watch_notebook_dir", watch_command);
  table.add_sync("unwatch_notebook_dir", unwatch_command);
  table.add_sync("mark_notes_db_written", mark_written_command);
  table.add_sync("scan_data_dir_deep", data_dir_scan_command);
  table.add_async("scan_resources_deep", resources_command(ListingDepth::kDeep));
  table.add_async("scan_resources_shallow", resources_command(ListingDepth::kShallow));
  table.add_async("resolve_folder_with_structure", resolve_structure_command);
}

}  // namespace quillmar::folders
