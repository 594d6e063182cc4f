/*
 * Creates a notebook's .notebookinfo file on request of the main window, and separately builds an
 * edited text from an existing one. The command runs the file work as a blocking job and answers
 * with a status word. Creation checks the vault and folder, writes the whole text to a temporary
 * file in that folder and renames it into place without replacing. The editing function touches no
 * files: it works on the texts it is handed.
 */
#include "quillmar/folders/notebookinfo_create.h"

#include <algorithm>
#include <string_view>

#include "quillmar/indexfiles/folder_arg.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::folders {
namespace {

using Code = NotebookInfoCreateStatus;

// The name has to be a single path component. Refusing a leading dot also rules out "." and "..".
bool folder_name_refused(std::string_view name) {
  // The length 4 is given so that the NUL at the end of the literal is searched for as well.
  return name.empty() || name.front() == '.' ||
         name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos;
}

std::string temp_name() {
  // A clock before the epoch counts as 0, which keeps a minus sign out of the name.
  const std::int64_t ms = std::max<std::int64_t>(0, os::clock().wall_nanos()) / 1000000;
  return ".notebookinfo.n1tmp-" + std::to_string(ms) + "-" + os::random_hex(8) + ".tmp";
}

Code status_of_failure(const Status& st) {
  // The folder was there when checked, so this means it vanished before the write or the rename.
  if (st.IsNotFound()) return Code::kFolderMissing;
  if (st.code() == StatusCode::kAlreadyExists) return Code::kAlreadyExists;
  return Code::kIoError;
}

shell::Reply create_command(shell::Invocation& inv) {
  // Only the main window creates notebooks; nothing else of the call is looked at.
  if (inv.window_label() != "main") return json::dump(Json(notebookinfo_status_text(Code::kNotMain)));
  QM_ARG(std::string, vault_path, inv, "vaultPath");
  QM_ARG(std::string, folder_name, inv, "folderName");
  QM_ARG(std::string, text, inv, "text");
  // The job borrows the three arguments by reference, so it has to be over before this function
  // returns.
  auto done = inv.app().runtime().blocking_job(
      [](const std::string&) { return Status::Error("blocking task failed"); },
      [&]() -> Result<Code> { return create_notebookinfo_file(vault_path, folder_name, text); });
  // A job that fails to run is reported like a failed write.
  const Code status = done.ok() ? *done : Code::kIoError;
  return json::dump(Json(notebookinfo_status_text(status)));
}

}  // namespace

const char* notebookinfo_status_text(NotebookInfoCreateStatus status) {
  switch (status) {
    case Code::kCreated:
      return "created";
    case Code::kAlreadyExists:
      return "already_exists";
    case Code::kFolderMissing:
      return "folder_missing";
    case Code::kInvalidPath:
      return "invalid_path";
    case Code::kNotMain:
      return "not_main";
    case Code::kIoError:
      return "io_error";
  }
  // Reached only by a value that none of the cases names.
  return "io_error";
}

NotebookInfoCreateStatus create_notebookinfo_file(const std::string& vault_path, const std::string& folder_name,
                                                  const std::string& text) {
  if (!indexfiles::validate_vault_path(vault_path).ok()) return Code::kInvalidPath;
  if (folder_name_refused(folder_name)) return Code::kInvalidPath;
  const std::string folder = os::join(vault_path, folder_name);
  // lstat, so that a link standing in for the folder is seen and refused below.
  auto meta = os::lstat_path(folder);
  if (!meta.ok()) return meta.status().IsNotFound() ? Code::kFolderMissing : Code::kIoError;
  if (meta->is_link || !meta->is_dir) return Code::kInvalidPath;

  const std::string target = os::join(folder, ".notebookinfo");
  const std::string temp = os::join(folder, temp_name());
  Status st = os::write_new_file(temp, text);
  if (st.ok()) {
    // An existing target shows itself only here: the rename refuses to replace it.
    int injected = os::fault_errno("notebookinfo.rename");
    // An injected errno takes the place of the rename, which is then not run, so the cleanup below
    // can be exercised.
    st = injected != 0 ? os::status_from_errno(injected) : os::rename_noreplace(temp, target);
    if (st.ok()) return Code::kCreated;
  }
  (void)os::remove_file(temp);
  // st still holds the failure of the write or the rename; the result of the removal is ignored.
  return status_of_failure(st);
}

Result<std::string> read_notebookinfo_for_preserve(const std::optional<std::string>& primary,
                                                   const std::optional<std::string>& fallback,
                                                   const std::map<std::string, Json>& set_keys,
                                                   const std::vector<std::string>& remove_keys) {
  std::optional<Json> doc;
  // The fallback is used only when the primary is absent, does not parse or is not an object. The
  // two are never merged.
  for (const auto* candidate : {&primary, &fallback}) {
    if (!*candidate) continue;
    auto parsed = json::parse(**candidate);
    if (parsed.ok() && parsed->is_object()) {
      doc = std::move(*parsed);
      break;
    }
  }
  if (!doc) return Status::Error("source_notebookinfo_unreadable");
  // Removals come before sets, so a key named in both ends up with the set value.
  for (const auto& key : remove_keys) doc->erase(key);
  for (const auto& [key, value] : set_keys) (*doc)[key] = value;
  // Objects keep their members in byte order, so the text is the same whatever order the
  // source had; a set value with bad UTF-8 is written with U+FFFD rather than failing.
  return doc->dump(2, ' ', false, Json::error_handler_t::replace);
}

void register_notebookinfo_commands(shell::CommandTable& table) {
  table.add_async("notebookinfo_create_new", create_command);
}

}  // namespace quillmar::folders
