// Every argument that names a file or folder, sent with a NUL byte through the real
// headless program: each call answers the argument error before it touches a file, and the
// ordinary file that the cut-short name would reach is left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::app {
namespace {

using quillmar::testing::TempDir;

// The commands whose first argument is `notebookPath`.
const char* const kNotebookFirst[] = {
    "notes_db_open",
    "notes_db_exists",
    "notes_db_close",
    "notes_db_checkpoint",
    "notes_db_snapshot_create",
    "notes_db_validate",
    "notes_db_begin_recovery",
    "notes_db_end_recovery",
    "notes_db_quarantine_malformed",
    "notes_db_load_excluded_notes",
    "notes_db_upsert_excluded_notes",
    "notes_db_delete_excluded_note",
    "notes_db_read_live_snapshot",
    "notes_db_adopt_conflict_content_if_base",
    "notes_db_get_meta_value",
    "notes_db_set_meta_value",
    "notes_db_check_migration_status",
    "notes_db_mark_migration_complete",
    "notes_db_revoke_key_after_mismatch",
    "notes_db_upsert_note",
    "notes_db_upsert_note_if_absent",
    "notes_db_save_note_if_base",
    "notes_db_save_notes_if_base",
    "notes_db_update_content_if_unchanged",
    "notes_db_set_note_trashed",
    "notes_db_delete_note",
    "notes_db_delete_trashed_note",
    "notes_db_update_created_at",
    "notes_db_update_updated_at",
    "notes_db_update_preview",
    "notes_db_backfill_empty_previews",
    "notes_db_update_encrypted_resources",
    "notes_db_fill_empty_encrypted_resource_columns",
    "notes_db_bulk_insert",
    "notes_db_update_thumbnail",
    "notes_db_update_noteinfo_field",
    "notes_db_apply_meta_fields",
    "notes_db_apply_noteinfo_meta",
    "notes_db_bulk_update_noteinfo_backfilled",
    "notes_db_load_all_meta",
    "notes_db_count_notes",
    "notes_db_count_in_shard",
    "notes_db_search_note_ids",
    "notes_db_find_notes_with_any_folio_id",
    "notes_db_count_null_encrypted_resources",
    "notes_db_load_all_contents",
    "notes_db_load_note_content",
    "notes_db_load_note_content_rev",
    "notes_db_load_note_meta",
    "notes_db_load_note_tags",
    "notes_db_load_note_updated_at",
    "notes_db_load_null_thumbnail_contents",
    "notes_db_load_trashed_meta",
    "notes_db_load_trashed_note_ids",
    "notes_db_load_folios",
    "notes_db_upsert_folio",
    "notes_db_upsert_folio_preserving_trash_state",
    "notes_db_update_folio_values",
    "notes_db_update_folio_value_columns",
    "notes_db_update_folio_pinned",
    "notes_db_update_folio_view_settings",
    "notes_db_reorder_folios",
    "notes_db_set_folio_trashed_at",
    "notes_db_purge_trashed_folio",
    "notes_db_delete_folios",
    "notes_db_delete_facet_definitions",
    "notes_db_load_facet_definitions",
    "notes_db_upsert_facet_definition",
    "notes_db_save_custom_order",
    "notes_db_load_custom_order",
    "notes_db_load_custom_order_ranks",
    "notes_db_list_custom_order_scopes",
    "notes_db_delete_custom_order_entry",
    "notes_db_delete_custom_order_scope",
    "notes_db_load_diary_calendar_meta",
    "notes_db_load_diary_calendar_meta_since",
    "notes_db_load_diary_day_ids",
    "notes_db_get_backlinks",
    "notes_db_export_note_links",
    "notes_db_upsert_note_links",
    "notes_db_import_note_links",
    "notes_db_bulk_insert_encrypted_notes",
    "meta_index_read",
    "meta_index_write_cas",
    "order_index_read",
    "order_index_write_cas",
    "pin_index_read",
    "pin_index_write_cas",
    "repair_plaintext_note_structure",
};

// One call with exactly one spoiled argument. The arguments are read in a fixed order and the
// first bad or absent one is named in the error, so `before` has to hold what the command reads
// ahead of `key`. What it reads later can stay out, because the call is expected to stop at `key`.
struct Case {
  std::string cmd;
  std::string key;  // the path argument that carries the NUL
  Json before;      // the arguments read before it, valid
  // True where the argument is a list of paths: the spoiled path is then sent as an array of one
  // element instead of a plain string.
  bool list = false;
};

// A row's index becomes the id of its call, so rows can be added anywhere without touching the
// test. A command with several path arguments gets one row for each argument under test, with the
// earlier ones filled in. `notebook` has to be a folder that exists, but paths built below it need
// not.
std::vector<Case> cases(const std::string& notebook) {
  std::vector<Case> out;
  for (const char* cmd : kNotebookFirst) out.push_back({cmd, "notebookPath", Json::object()});
  const Json nb = {{"notebookPath", notebook}};
  // Merges the extra arguments into a copy, so `nb` stays the plain one-argument base for the rows
  // that use it directly.
  auto with = [&](Json more) {
    Json j = nb;
    j.update(more);
    return j;
  };
  for (const char* cmd : {"vault_prefs_read", "vault_prefs_write_cas", "vault_prefs_create_new",
                          "notes_db_peek_header_versions", "mark_dir_not_content_indexed"})
    out.push_back({cmd, "vaultPath", Json::object()});
  for (const char* cmd :
       {"open_path_in_explorer", "grant_fs_scope", "grant_asset_scope", "spool_discard", "read_optional_text_file",
        "mark_path_dropbox_ignored", "set_hidden_attribute", "history_write_with_time", "get_free_disk_space",
        "get_folder_size", "get_folder_mtime", "check_path_type"})
    out.push_back({cmd, "path", Json::object()});
  out.push_back({"watch_notebook_dir", "dirPath", {{"notebookId", "nb"}}});
  out.push_back({"scan_data_dir_deep", "dataDirPath", Json::object()});
  // The `data` folder is never created. A valid earlier argument only has to be well formed, since
  // the call should end before any path is looked up on disk.
  out.push_back({"scan_data_dir_deep", "notebookPath", {{"dataDirPath", notebook + "/data"}}});
  for (const char* cmd : {"scan_resources_deep", "scan_resources_shallow"})
    out.push_back({cmd, "noteFolderPath", Json::object()});
  out.push_back({"resolve_folder_with_structure", "folderPath", Json::object()});
  for (const char* cmd : {"shard_encrypted_resources_for_note", "flatten_encrypted_resources_for_note",
                          "res_shard_migration_needed", "migrate_resources_to_res_shard"})
    out.push_back({cmd, "noteFolderPath", Json::object()});
  const Json note = {{"noteFolderPath", notebook + "/n"}};
  // A file extension is held to the same rule as a path, and is expected to give the same error
  // text.
  for (const char* cmd :
       {"shard_encrypted_resources_for_note", "flatten_encrypted_resources_for_note", "migrate_resources_to_res_shard"})
    out.push_back({cmd, "fileExt", note});
  // The root is read after the shard cap, so the row has to supply a number there too; without it
  // the error would name `resShardCap` instead.
  out.push_back({"migrate_resources_to_res_shard",
                 "notebookRoot",
                 {{"noteFolderPath", notebook + "/n"}, {"fileExt", ".dat"}, {"resShardCap", 0}}});
  out.push_back({"spool_create_diary_stage", "fileName", Json::object()});
  out.push_back({"register_notebook_root", "rootPath", {{"notebookId", "nb"}}});
  // No call in the script succeeds in registering "nb", because the row that would do so is itself
  // refused. The path error is therefore expected before the notebook id is looked up.
  out.push_back({"reveal_in_notebook", "relPath", {{"notebookId", "nb"}}});
  out.push_back({"create_dirs", "base", Json::object()});
  // Here `base` is a real folder and the NUL sits inside the list, so the elements of a list have
  // to be checked as well as single strings.
  out.push_back({"create_dirs", "dirs", {{"base", notebook}}, true});
  out.push_back({"delete_resource_folder", "noteFolderPath", Json::object()});
  out.push_back({"delete_resource_folder", "folderDiskName", {{"noteFolderPath", notebook}}});
  // Third step of a chain: the first row spoils the note folder, the second the folder name, this
  // one the parent name. Each adds the argument the previous row tested, now with a good value.
  out.push_back({"delete_resource_folder", "parentDiskName", {{"noteFolderPath", notebook}, {"folderDiskName", "r"}}});
  out.push_back({"rescue_note_write", "stem", Json::object()});
  out.push_back({"verify_resource_body_absent", "dataDirPath", Json::object()});
  out.push_back({"verify_resource_body_absent", "fileName", {{"dataDirPath", notebook}}});
  out.push_back({"notes_db_close_and_rename", "destPath", nb});
  out.push_back({"notes_db_restore_snapshot_file", "snapshotFilename", nb});
  out.push_back({"notes_db_integrity_check", "snapshotFilename", nb});
  out.push_back({"notes_db_scan_conflict", "conflictFilename", nb});
  // The token is only a well-formed string, as the script's call to begin a recovery is refused.
  // The bad name has to be reported before the token is judged.
  out.push_back({"notes_db_probe_recovery_body", "targetName", with({{"recoveryToken", "1"}})});
  out.push_back({"notes_db_update_content_and_cache_if_unchanged", "cachePath",
                 with({{"noteId", "n"}, {"content", "{}"}, {"expectedUpdatedAt", 1}})});
  // This command is also in kNotebookFirst, which covers its notebook path; this row covers the
  // list that follows.
  out.push_back({"notes_db_bulk_insert_encrypted_notes", "noteFilePaths", nb, true});
  for (const char* cmd : {"read_resource_v2_header", "decrypt_resource_v2", "decrypt_resource_to_file"})
    out.push_back({cmd, "resourcePath", Json::object()});
  // The resource given here is a folder, which could not be decrypted. Getting the error for
  // `outputPath` shows that both paths are checked before the source is opened.
  out.push_back({"decrypt_resource_to_file", "outputPath", {{"resourcePath", notebook}}});
  for (const char* cmd : {"save_resource_vcache", "load_resource_vcache", "sweep_orphan_vcache"})
    out.push_back({cmd, "vcacheDir", Json::object()});
  for (const char* cmd : {"save_resource_vcache", "load_resource_vcache"})
    out.push_back({cmd, "resourcePath", {{"vcacheDir", notebook}}});
  out.push_back({"sweep_orphan_vcache", "validBinFilenames", {{"vcacheDir", notebook}}, true});
  out.push_back({"open_image_in_default_viewer", "path", {{"mode", "plain"}}});
  // The output name is tested in the encrypted mode, with a good `path` ahead of it; the plain row
  // above spoils `path` itself.
  out.push_back({"open_image_in_default_viewer", "outputName", {{"mode", "encrypted"}, {"path", notebook}}});
  out.push_back({"open_resource_in_default_app", "path", {{"mode", "plain"}, {"notebookId", "nb"}}});
  out.push_back({"open_resource_in_default_app",
                 "outputName",
                 {{"mode", "encrypted"}, {"notebookId", "nb"}, {"path", notebook}}});
  const Json src = {{"sourcePath", notebook + "/a.png"}};
  const Json src_dest = {{"sourcePath", notebook + "/a.png"}, {"destPath", notebook + "/b"}};
  // Two rows for each command: the source is spoiled first, then the destination behind a good
  // source. The file a.png does not exist, so a call that went on to read it would give a
  // different error.
  for (const char* cmd : {"encrypt_file_to_v2", "generate_plain_thumbnail", "generate_encrypted_thumbnail"}) {
    out.push_back({cmd, "sourcePath", Json::object()});
    out.push_back({cmd, "destPath", src});
  }
  // The size limit is read between the destination and the root. The lambda adds it to a copy,
  // which leaves `src_dest` unchanged.
  out.push_back({"generate_plain_thumbnail", "notebookRoot", [&] {
                   Json j = src_dest;
                   j["maxSize"] = 400;
                   return j;
                 }()});
  for (const char* cmd : {"migration_in_flight_add", "migration_in_flight_has", "migration_in_flight_remove"})
    out.push_back({cmd, "path", Json::object()});
  out.push_back({"preserve_finalize_notebook", "stagingPath", {{"sessionId", "s"}}});
  out.push_back({"preserve_finalize_notebook", "finalName", {{"sessionId", "s"}, {"stagingPath", notebook}}});
  out.push_back({"preserve_rollforward_finalize", "vaultPath", Json::object()});
  out.push_back({"preserve_rollforward_finalize", "stagingPath", {{"vaultPath", notebook}}});
  out.push_back({"preserve_reclaim_staging_dir", "stagingPath", Json::object()});
  out.push_back({"preserve_reclaim_staging_dir", "destPath", {{"stagingPath", notebook}}});
  out.push_back({"notebookinfo_write_preserved", "stagingPath", Json::object()});
  out.push_back({"notebookinfo_write_preserved", "sourceNotebookPath", {{"stagingPath", notebook}}});
  out.push_back({"generate_encrypted_thumbnail_from_encrypted", "encSourcePath", Json::object()});
  out.push_back({"generate_encrypted_thumbnail_from_encrypted", "destPath", {{"encSourcePath", notebook + "/a.bin"}}});
  return out;
}

// Commands whose every answer is a status string: a path with a NUL byte is one more
// refused path, answered with that command's refusal status.
struct StatusCase {
  std::string cmd;
  std::string key;
  Json before;
  // The bare status word; the reply carries it as a JSON string under "ok", not as an error.
  std::string status;
};

// Both rows carry the complete set of arguments, so the spoiled one is the only reason for a
// refusal. `root` is the folder that holds the notebook "nb".
std::vector<StatusCase> status_cases(const std::string& root) {
  return {
      {"notebookinfo_create_new", "vaultPath", {{"folderName", "nb"}, {"text", "{}"}}, "invalid_path"},
      {"notebookinfo_create_new", "folderName", {{"vaultPath", root}, {"text", "{}"}}, "invalid_path"},
  };
}

// All calls go through a single run of the program, and the file checks come after it has ended,
// so damage done by any one call would show there.
TEST(Headless, PathArgumentsWithANulByteAreRefusedBeforeAnyFileWork) {
  TempDir data, root;
  // The name each argument would be cut to at the NUL: an ordinary file outside any notebook.
  const std::string victim = (root / "victim").string();
  quillmar::testing::write_file(victim, "keep");
  const std::string notebook = (root / "nb").string();
  std::filesystem::create_directories(notebook);
  // This is the notebook's only entry, which the last count in the test relies on.
  quillmar::testing::write_file(notebook + "/.notebookinfo", "{}");
  // The NUL is added as a one-character string because a literal holding it would be cut there
  // when converted. If `victim` has 20 characters, `bad` has 27, yet a system call given its
  // c_str() would see just the first 20 and reach the victim file.
  const std::string bad = victim + std::string(1, '\0') + "/notes";

  const std::vector<Case> all = cases(notebook);
  std::string script;
  for (std::size_t i = 0; i < all.size(); ++i) {
    Json args = all[i].before;
    args[all[i].key] = all[i].list ? Json::array({bad}) : Json(bad);
    script += json::dump(Json{{"id", i}, {"cmd", all[i].cmd}, {"args", args}}) + "\n";
  }
  const std::vector<StatusCase> statuses = status_cases(root.str());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    Json args = statuses[i].before;
    // The folder name is cut to the notebook's name, the vault path to the victim file.
    args[statuses[i].key] = statuses[i].key == "folderName" ? "nb" + std::string(1, '\0') + "x" : bad;
    // These ids continue after the path cases: with 200 of those, numbered 0 to 199, the two
    // status calls get 200 and 201. One map can then hold the replies to both groups.
    script += json::dump(Json{{"id", all.size() + i}, {"cmd", statuses[i].cmd}, {"args", args}}) + "\n";
  }
  // The exit code must be 0 even though the calls are refused: a bad argument fails its own call
  // and does not end the program.
  auto run = quillmar::testing::run_headless_script(QUILLMAR_BINARY, script, data.str());
  EXPECT_EQ(run.exit_code, 0);

  // Replies are matched by id and not by their place in the output, so the checks do not depend on
  // the order in which calls finish.
  std::map<std::size_t, std::string> errors;
  std::size_t start = 0;
  // Cuts the output at each newline. For "ab\ncd\n" the pieces run from 0 to 2 and from 3 to 5,
  // and the search from 6 finds nothing and ends the loop.
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = json::parse(std::string_view(run.out).substr(start, end - start));
    ASSERT_TRUE(line.ok()) << line.status().message();
    if (!line->contains("id")) continue;  // an event
    // The "ok:" prefix keeps a successful reply from passing for an error text, and "(none)" marks
    // a reply that has neither field.
    errors[(*line)["id"].get<std::size_t>()] =
        line->contains("ok") ? "ok:" + json::dump((*line)["ok"]) : line->value("err", "(none)");
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The whole message is compared, so a complaint about another argument or a file error fails
    // the row. A call that got no reply fails too, since the map then yields an empty string.
    EXPECT_EQ(errors[i],
              "invalid args `" + all[i].key + "` for command `" + all[i].cmd + "`: a path cannot contain a NUL byte");
  }
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The dumped value keeps its JSON quotes, so the expected text is ok:"invalid_path" with the
    // quotes included.
    EXPECT_EQ(errors[all.size() + i], "ok:\"" + statuses[i].status + "\"") << statuses[i].cmd << " " << statuses[i].key;
  }
  // The content would differ if a call had cut the name at the NUL and then written, emptied or
  // removed the file.
  EXPECT_EQ(quillmar::testing::read_file(victim), "keep");
  // The two entries are the victim file and the notebook folder; a third would mean that a call
  // created something beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 2);
  // Only .notebookinfo may be there. A database, or one of the folders that the earlier arguments
  // name, such as `data` or `n`, would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(notebook), {}), 1);
}

}  // namespace
}  // namespace quillmar::app
