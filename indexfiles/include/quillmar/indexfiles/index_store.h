#pragma once
// The compare-and-swap store of a notebook's three index files. Their content is opaque
// text that the interface owns; the store only keeps it, under a content tag
// (tagged_file.h), beside an optional backup of the version before.
//
//   kind   main file     backup file       temporary file    error prefix
//   order  .orderindex   .orderindex.bak   .orderindex.tmp   order_index
//   pin    .pinindex     .pinindex.bak     .pinindex.tmp     pin_index
//   meta   .metaindex    .metaindex.bak    .metaindex.tmp    meta_index
//
// A write goes through only while the main file still carries the tag the caller read,
// so of two writers that read the same version one wins and the other gets
// "<prefix>_cas_conflict" with the stored content unchanged. Every file replaced here is
// written to its temporary sibling, fsynced and renamed over, so a reader (or a crash)
// never sees a half-written index or backup.
// Thread safety: blocking file calls; the caller holds the kind's lock for the folder
// (index_locks.h) around each call.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar/records/index_records.h"
#include "quillmar/records/result.h"

namespace quillmar::indexfiles {

enum class IndexKind { kOrder, kPin, kMeta };

// 8 MiB, for every kind: a file or content of exactly this size is allowed.
inline constexpr std::uint64_t kIndexFileLimit = 8 * 1024 * 1024;

struct IndexKindNames {
  std::string_view main;    // ".orderindex"
  std::string_view prefix;  // "order_index"
};
const IndexKindNames& names_of(IndexKind kind);

// The main file and its backup in `folder`, with the backup's state: "absent" (no
// backup), "present" (read) or "error" (reading it failed; its text is dropped). Errors
// come from the main file only, as read_tagged_file gives them with the kind's prefix.
Result<records::IndexFileReadResult> read_index_with_backup(const std::string& folder, IndexKind kind);

// Replaces the main file with `content` when its current tag equals `expected_tag` byte
// for byte (the empty tag: when there is no main file), and returns the new tag.
// With `rotate_backup` an existing main file is first copied over the backup; a failed
// copy does not stop the write. Errors:
//   the main file's read errors           nothing touched
//   "<prefix>_cas_conflict"                nothing touched
//   "<prefix>_write_failed: <os error>"    main file unchanged (the backup may be rotated)
Result<std::string> write_index_file_cas(const std::string& folder, IndexKind kind, const std::string& content,
                                         const std::string& expected_tag, bool rotate_backup);

}  // namespace quillmar::indexfiles
