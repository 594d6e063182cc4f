#include "quillmar/lifecycle/commands.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/close_handlers.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/notebook_lock.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/lifecycle/header_peek.h"
#include "quillmar/lifecycle/open.h"
#include "quillmar/lifecycle/restore.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/lifecycle/snapshots.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/lifecycle_records.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::lifecycle {
namespace {

using shell::Invocation;
using shell::Reply;

constexpr const char* kBlockingFailed = "blocking task failed";

// Runs `fn` on the blocking pool; a task that throws becomes the blocking-failure answer.
template <class F>
auto run_blocking(shell::Runtime& rt, F fn) -> decltype(fn()) {
  try {
    return rt.blocking(std::move(fn));
  } catch (const std::exception& e) {
    return Status::Error(std::string(kBlockingFailed) + ": " + e.what());
  } catch (...) {
    return Status::Error(std::string(kBlockingFailed) + ": unknown failure");
  }
}

Reply future_reply(const std::optional<std::int32_t>& v) {
  return v ? std::to_string(*v) : std::string("null");
}

// The map key of a notebook; the engine keys every per-notebook map by the canonical folder.
Result<std::string> map_key(const std::string& path) { return db::notebook_key(path); }

// Runs `fn(pool map, lease entry or null)` with the pool map and then the lease map held.
template <class F>
auto under_maps(db::NoteDbPool& pool, const std::string& key, F fn)
    -> decltype(fn(std::declval<std::map<std::string, std::shared_ptr<db::PoolEntry>>&>(),
                   static_cast<db::LeaseEntry*>(nullptr))) {
  auto pool_map = pool.pool->lock();
  if (!pool_map.ok()) return db::poisoned_lock_error();
  auto lease_map = pool.lease->lock();
  if (!lease_map.ok()) return db::poisoned_lock_error();
  db::LeaseEntry* lease = nullptr;
  if (auto it = (*lease_map)->find(key); it != (*lease_map)->end()) lease = &it->second;
  return fn(**pool_map, lease);
}

Reply open_command(Invocation& inv) {
  QM_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_OPT_ARG(std::string, recovery_token, inv, "recoveryToken");
  QM_OPT_ARG(bool, allow_create, inv, "allowCreate");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  auto& key_index = inv.state<keys::NotebookKeyIndex>();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_ASSIGN_OR_RETURN(std::optional<std::string> key_hex, notebook_key_hex(key_index, notebook_id));
  OpenRequest req;
  req.notebook_path = notebook_path;
  req.keyed = key_hex.has_value();
  req.key_hex = std::move(key_hex);
  req.recovery_token = recovery_token;
  req.notebook_id = notebook_id;
  req.pool = &pool;
  req.key_index = &key_index;
  req.runtime = &inv.app().runtime();
  req.allow_create = allow_create.value_or(false);
  std::optional<Reply> early;
  QM_TRY(under_maps(pool, key, [&](auto& pool_map, db::LeaseEntry* lease) -> Status {
    auto current = pool_map.find(key);
    if (db::lease_permits_write(lease, recovery_token)) {
      req.under_lease = lease != nullptr;
      if (current != pool_map.end() && !current->second->closing->load() && current->second->key_hex == req.key_hex)
        early = future_reply(current->second->future_version);
    } else if (lease->kind == db::LeaseKind::kPreserve) {
      early = future_reply(current != pool_map.end() ? current->second->future_version : std::nullopt);
    } else {
      return Status::Error(db::lease_refusal_code(lease, recovery_token));
    }
    return Status::Ok();
  }));
  if (early) return *early;
  QM_ASSIGN_OR_RETURN(auto future, run_blocking(inv.app().runtime(), [&req] { return open_notebook_db(req); }));
  return future_reply(future);
}

// Takes the notebook's entry out of the pool unless a lease says otherwise.
// `defer_for_others`: a lease held by another window only marks it close-pending.
Result<std::shared_ptr<db::PoolEntry>> take_entry(db::NoteDbPool& pool, const std::string& key,
                                                  const std::string* caller_label) {
  auto pool_map = pool.pool->lock();
  if (!pool_map.ok()) return db::poisoned_lock_error();
  auto lease_map = pool.lease->lock();
  if (!lease_map.ok()) return db::poisoned_lock_error();
  if (auto it = (*lease_map)->find(key); it != (*lease_map)->end()) {
    if (caller_label == nullptr)
      return Status::Error(it->second.kind == db::LeaseKind::kRecovery ? db::kRecovering : db::kPreserving);
    if (it->second.owner_label != *caller_label) {
      it->second.close_on_release = true;
      return std::shared_ptr<db::PoolEntry>();
    }
  }
  std::shared_ptr<db::PoolEntry> entry;
  if (auto it = (*pool_map)->find(key); it != (*pool_map)->end()) {
    entry = std::move(it->second);
    (*pool_map)->erase(it);
  }
  return entry;
}

Reply close_command(Invocation& inv) {
  QM_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  const std::string label = inv.window_label();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_TRY(run_blocking(inv.app().runtime(), [&]() -> Status {
    QM_ASSIGN_OR_RETURN(auto entry, take_entry(pool, key, &label));
    if (!entry) return Status::Ok();
    if (db::checkpoint_truncate(*entry, notebook_path, "notes_db_close")) db::close_notebook_connections(notebook_path);
    entry.reset();
    return Status::Ok();
  }));
  return shell::null_reply();
}

// The destination must name a new folder beside the notebook: a rename never leaves the
// notebook's parent folder and never replaces what is already there.
Status check_rename_destination(const std::string& from, const std::string& to) {
  std::filesystem::path f(from), t(to);
  if (!t.is_absolute() || t.filename().empty() || t.filename() == "." || t.filename() == ".." ||
      f.lexically_normal().parent_path() != t.lexically_normal().parent_path())
    return Status::InvalidArgument(
        fmt::format("failed to rename '{}' to '{}': the destination must be a new name in the same folder", from, to));
  return Status::Ok();
}

Reply close_and_rename_command(Invocation& inv) {
  QM_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, dest_path, inv, "destPath");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_TRY(run_blocking(inv.app().runtime(), [&]() -> Status {
    QM_ASSIGN_OR_RETURN(auto entry, take_entry(pool, key, nullptr));
    if (entry) {
      (void)db::checkpoint_truncate(*entry, notebook_path, "notes_db_close_and_rename");
      entry.reset();
    }
    forget_notebook_encryption_verdict(notebook_path);
    QM_TRY(check_rename_destination(notebook_path, dest_path));
    std::string last;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      auto s = os::rename_noreplace(notebook_path, dest_path);
      if (s.ok()) return Status::Ok();
      last = s.message();
      if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    return Status::Error(fmt::format("failed to rename '{}' to '{}': {}", notebook_path, dest_path, last));
  }));
  return shell::null_reply();
}

Reply checkpoint_command(Invocation& inv) {
  QM_ARG(std::string, notebook_path, inv, "notebookPath");
  auto& pool = inv.state<db::NoteDbPool>();
  QM_TRY(run_blocking(inv.app().runtime(), [&]() -> Status {
    return db::with_write_connection(pool, notebook_path, std::nullopt,
                                     [&](db::Connection& c) { return db::checkpoint_passive(c, notebook_path); });
  }));
  return shell::null_reply();
}

Reply exists_command(Invocation& inv) {
  QM_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ASSIGN_OR_RETURN(bool exists, run_blocking(inv.app().runtime(), [&]() -> Result<bool> {
    struct stat st {};
    return ::stat((notebook_path + "/notes.db").c_str(), &st) == 0;
  }));
  return std::string(exists ? "true" : "false");
}

Reply snapshot_create_command(Invocation& inv) {
  QM_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  auto notebook = std::make_unique<db::FairMutex::Guard>(db::acquire_notebook_lock(notebook_path));
  db::SlotRef writer;
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return db::poisoned_lock_error();
    auto lease_map = pool.lease->lock();
    if (!lease_map.ok()) return db::poisoned_lock_error();
    if (auto it = (*lease_map)->find(key); it != (*lease_map)->end())
      return Status::Error(it->second.kind == db::LeaseKind::kRecovery ? db::kRecovering : db::kPreserving);
    if (auto it = (*pool_map)->find(key); it != (*pool_map)->end()) writer = it->second->writer;
  }
  const std::string stamp = utc_compact_timestamp();
  QM_ASSIGN_OR_RETURN(SnapshotGeneration gen,
                      run_blocking(inv.app().runtime(), [&]() -> Result<SnapshotGeneration> {
                        auto snap = snapshot_lock(notebook_path);
                        // Holding the writer keeps every write and checkpoint out while the
                        // copy runs, so the notebook lock can go at once.
                        std::optional<db::ConnectionSlot::Guard> slot;
                        if (writer) {
                          slot.emplace(writer->lock());
                          if (slot->poisoned()) return db::poisoned_lock_error();
                          notebook.reset();
                        }
                        return create_snapshot_generation(notebook_path, stamp, false);
                      }));
  return shell::json_reply(records::SnapshotCreateResult{gen.file_name, gen.mode});
}

Reply restore_command(Invocation& inv) {
  QM_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, snapshot_name, inv, "snapshotFilename");
  QM_ARG(std::string, token, inv, "recoveryToken");
  if (!is_snapshot_filename(snapshot_name)) return Status::Error("invalid_snapshot_filename");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_TRY(under_maps(pool, key, [&](auto& pool_map, db::LeaseEntry* lease) -> Status {
    if (auto refusal = restore_permit(lease, token, pool_map.count(key) != 0)) return Status::Error(*refusal);
    return Status::Ok();
  }));
  QM_TRY(run_blocking(inv.app().runtime(), [&] { return restore_snapshot_file(notebook_path, snapshot_name); }));
  return shell::null_reply();
}

Reply peek_header_versions_command(Invocation& inv) {
  QM_ARG(std::string, vault_path, inv, "vaultPath");
  // The walk may outlive the answer; it then finishes on its own and its result is dropped.
  auto done = std::make_shared<std::promise<std::vector<records::HeaderVersionEntry>>>();
  auto result = done->get_future();
  inv.app().runtime().spawn_blocking([done, vault_path] {
    try {
      done->set_value(peek_header_versions(vault_path));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return Status::Error("peek_timeout");
  try {
    return shell::json_reply(result.get());
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

void register_lifecycle_commands(shell::CommandTable& table) {
  table.add_async("notes_db_open", open_command);
  table.add_async("notes_db_exists", exists_command);
  table.add_async("notes_db_close", close_command);
  table.add_async("notes_db_close_and_rename", close_and_rename_command);
  table.add_async("notes_db_checkpoint", checkpoint_command);
  table.add_async("notes_db_snapshot_create", snapshot_create_command);
  table.add_async("notes_db_restore_snapshot_file", restore_command);
  table.add_async("notes_db_peek_header_versions", peek_header_versions_command);
}

}  // namespace quillmar::lifecycle
