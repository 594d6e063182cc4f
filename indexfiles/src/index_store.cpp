/*
 * Reads and replaces a notebook's index files, with paths and error prefixes both derived from the
 * kind. A read returns the main file with its tag; a write reads the file again, compares that
 * tag, optionally saves the old bytes as backup and then replaces the main file. The comparison
 * and the replacement are separate steps, so the caller's lock must span the whole call.
 */
#include "quillmar/indexfiles/index_store.h"

#include "quillmar/indexfiles/tagged_file.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"

namespace quillmar::indexfiles {

using records::IndexFileReadResult;
namespace {

std::string main_path(const std::string& folder, IndexKind kind) { return os::join(folder, names_of(kind).main); }
std::string backup_path(const std::string& folder, IndexKind kind) { return main_path(folder, kind) + ".bak"; }

// Moves the bytes out: an index file is megabytes, copied once already on its way to JSON.
std::optional<std::string> as_text(std::optional<std::string>&& bytes) {
  // None stands for both a missing file and bytes that are not UTF-8; the tag or the backup state
  // tells them apart.
  if (bytes && records::is_valid_utf8(*bytes)) return std::move(bytes);
  return std::nullopt;
}

}  // namespace

// The names are static, so the returned reference stays valid after the call.
const IndexKindNames& names_of(IndexKind kind) {
  static constexpr IndexKindNames kOrder{".orderindex", "order_index"};
  static constexpr IndexKindNames kPin{".pinindex", "pin_index"};
  static constexpr IndexKindNames kMeta{".metaindex", "meta_index"};
  switch (kind) {
    case IndexKind::kOrder:
      return kOrder;
    case IndexKind::kPin:
      return kPin;
    case IndexKind::kMeta:
      return kMeta;
  }
  return kOrder;
}

Result<IndexFileReadResult> read_index_with_backup(const std::string& folder, IndexKind kind) {
  const auto prefix = names_of(kind).prefix;
  QM_ASSIGN_OR_RETURN(TaggedFile main, read_tagged_file(main_path(folder, kind), kIndexFileLimit, prefix));
  IndexFileReadResult out;
  out.content = as_text(std::move(main.bytes));
  // Computed from the raw bytes, so a main file that is not UTF-8 gives null content with a
  // non-empty tag, and can still be replaced by a write using that tag.
  out.tag = std::move(main.tag);
  auto bak = read_capped_file(backup_path(folder, kind), kIndexFileLimit, prefix);
  // A backup failure is reported in the state only, so it never hides a main file that was read.
  if (!bak.ok()) {
    out.bak_state = "error";
  } else if (!*bak) {
    out.bak_state = "absent";
  } else {
    out.bak_state = "present";
    out.bak_content = as_text(std::move(*bak));
  }
  return out;
}

Result<std::string> write_index_file_cas(const std::string& folder, IndexKind kind, const std::string& content,
                                         const std::string& expected_tag, bool rotate_backup) {
  const std::string prefix(names_of(kind).prefix);
  const std::string target = main_path(folder, kind);
  QM_ASSIGN_OR_RETURN(TaggedFile current, read_tagged_file(target, kIndexFileLimit, prefix));
  if (current.tag != expected_tag) return Status::Error(prefix + "_cas_conflict");
  // Runs after the tag check, so a conflict leaves the backup alone. On a create there are no old
  // bytes and an existing backup stays as it is.
  if (rotate_backup && current.bytes) {
    // The bytes just matched against the caller's tag are the version being replaced.
    // A failed backup (its path is a folder, say) must not stop the write.
    (void)os::atomic_write_file(backup_path(folder, kind), *current.bytes, ".tmp");
  }
  Status st = os::atomic_write_file(target, content, ".tmp");
  if (!st.ok()) return Status::Error(prefix + "_write_failed: " + os_error_of(st));
  // Derived from the text just written, without reading the file back; the caller passes it as the
  // expected tag of its next write.
  return content_tag(content);
}

}  // namespace quillmar::indexfiles
