#pragma once
// The per-notebook lock: the fair lock of the canonical notebook folder, so two spellings
// of one folder (a link, "a/./b") wait on the same lock. It guards nothing by itself; it
// stands for the notebook in every whole-notebook operation (open, close, recovery,
// preservation, key-eviction closes). Registry entries live as long as the process.
// Thread safety: any thread. A guard releases the lock when destroyed.
#include <functional>
#include <memory>
#include <string>

#include "quillmar/platform/fair_mutex.h"

namespace quillmar::db {

// The lock of a notebook folder, made on first use.
std::shared_ptr<os::FairMutex> notebook_mutex(const std::string& notebook_path);
// Waits in arrival order (a task steps aside meanwhile).
os::FairMutex::Guard acquire_notebook_lock(const std::string& notebook_path);
// Queues `on_acquired`; see os::FairMutex::acquire_async.
void acquire_notebook_lock_async(const std::string& notebook_path,
                                 std::function<void(os::FairMutex::Guard)> on_acquired);

}  // namespace quillmar::db
