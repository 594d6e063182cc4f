#pragma once
// NoteDbPool: the open per-notebook databases and the leases that restrict them, both
// keyed by canonical notebook path. Lock order: the pool map, then the lease map.
// Thread safety: poisonable locks; any thread.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar/platform/mutex.h"

namespace quillmar::db {

struct NoteDbEntry;  // one writer and two readers of a notebook
struct NoteDbLease;  // a recovery or preservation session

struct NoteDbPool final {
  static constexpr std::string_view kStateName = "NoteDbPool";
  Poisonable<std::map<std::string, std::shared_ptr<NoteDbEntry>>> pool{"NoteDbPool.pool"};
  Poisonable<std::map<std::string, std::shared_ptr<NoteDbLease>>> leases{"NoteDbPool.leases"};
};

}  // namespace quillmar::db
