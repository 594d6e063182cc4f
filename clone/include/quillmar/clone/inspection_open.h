#pragma once
// One look into a notebook database on a connection of its own: the key is resolved in
// the calling task (no file is touched when that fails), then a blocking job opens the
// file for inspection, runs the work and closes the connection. The key text is wiped on
// every path. A job that ends by an exception answers "blocking task failed: <what>".
// Thread safety: call from a command task of `rt`.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/connection.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::keys {
struct NotebookKeyIndex;
}

namespace quillmar::clone {

// True for a database file named relative to the notebook folder and inside it: not
// empty, not absolute, every component a plain name (no "." or "..", no NUL).
bool is_db_file_inside(std::string_view db_file);

// The database path of `ref`: its folder joined with `db_file`, "notes.db" when none.
// The caller has checked `db_file` with is_db_file_inside.
std::string inspection_db_path(const records::NotebookRef& ref, const std::optional<std::string>& db_file);

// The errors of the key look-up, of the opener, then of `work`.
Result<records::SchemaInfo> read_schema_info_blocking(shell::Runtime& rt, keys::NotebookKeyIndex& index,
                                                      const records::NotebookRef& ref, const std::string& db_path);
Result<records::DbInspectReport> run_preservation_probe_blocking(shell::Runtime& rt, keys::NotebookKeyIndex& index,
                                                                 const records::NotebookRef& ref,
                                                                 const std::string& db_path);
// The `meta` value of `key`, none for a missing row, table or column.
Result<std::optional<std::string>> read_meta_value_blocking(shell::Runtime& rt, keys::NotebookKeyIndex& index,
                                                            const records::NotebookRef& ref, const std::string& db_path,
                                                            const std::string& key);

}  // namespace quillmar::clone
