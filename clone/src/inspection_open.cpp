/*
 * Opens a notebook database for inspection on a blocking job and runs one reader on it. The public
 * readers differ in the function they pass to a shared helper, which finds the key, opens the
 * connection, drops the key text and hands over the connection. The path helpers here decide
 * whether a requested file name stays inside the notebook folder, and join it to that folder.
 */
#include "quillmar/clone/inspection_open.h"

#include <utility>

#include "quillmar/clone/inspect_db.h"
#include "quillmar/db/schema_info.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/paths.h"
#include "quillmar/preserve/inspection.h"
#include "quillmar/preserve/session_keys.h"

namespace quillmar::clone {
namespace {

// The key is looked up before the job starts, so a failed lookup starts no job. The job captures
// its surroundings by reference and therefore relies on run_blocking not returning until the job
// has ended.
template <class T, class Work>
Result<T> with_inspection_connection(shell::Runtime& rt, keys::NotebookKeyIndex& index, const records::NotebookRef& ref,
                                     const std::string& db_path, Work work) {
  QM_ASSIGN_OR_RETURN(preserve::OptionalKeyText key, preserve::resolve_notebook_key_for_ref(index, ref));
  return lifecycle::run_blocking(rt, [&]() -> Result<T> {
    QM_TRY(os::fault_point("clone.inspection.job"));
    std::optional<std::string_view> hex;
    // `hex` is a view into the memory of `key`, so `key` must stay alive until the open call has
    // returned.
    if (key) hex = crypto::as_text(key->view());
    auto conn = preserve::open_db_for_inspection(db_path, hex, ref.encrypted);
    key.reset();  // the connection holds the key it needs; the text goes now
    if (!conn.ok()) return conn.status();
    return work(*conn);
  });
}

}  // namespace

// Tests the name one segment at a time: for "old/notes.db" it checks "old" and then "notes.db".
// One segment that is not a plain name rejects the whole path.
bool is_db_file_inside(std::string_view db_file) {
  if (db_file.empty() || os::is_absolute(db_file) || os::holds_nul(db_file)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = db_file.find('/', start);
    // For the last segment the count is npos, which makes substr take the rest of the text.
    if (!os::is_plain_name(db_file.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Joins without checking `db_file`; a caller with a name from outside must pass it through
// is_db_file_inside first.
std::string inspection_db_path(const records::NotebookRef& ref, const std::optional<std::string>& db_file) {
  return os::join(ref.notebook_path, db_file ? *db_file : "notes.db");
}

Result<records::SchemaInfo> read_schema_info_blocking(shell::Runtime& rt, keys::NotebookKeyIndex& index,
                                                      const records::NotebookRef& ref, const std::string& db_path) {
  return with_inspection_connection<records::SchemaInfo>(rt, index, ref, db_path,
                                                         [](db::Connection& c) { return db::load_schema_info(c); });
}

Result<records::DbInspectReport> run_preservation_probe_blocking(shell::Runtime& rt, keys::NotebookKeyIndex& index,
                                                                 const records::NotebookRef& ref,
                                                                 const std::string& db_path) {
  return with_inspection_connection<records::DbInspectReport>(rt, index, ref, db_path,
                                                              [](db::Connection& c) { return inspect_db(c); });
}

Result<std::optional<std::string>> read_meta_value_blocking(shell::Runtime& rt, keys::NotebookKeyIndex& index,
                                                            const records::NotebookRef& ref, const std::string& db_path,
                                                            const std::string& key) {
  return with_inspection_connection<std::optional<std::string>>(
      rt, index, ref, db_path, [&](db::Connection& c) { return preserve::read_meta_value(c, key); });
}

}  // namespace quillmar::clone
