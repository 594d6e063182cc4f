/*
 * Handles the folders a preserve works in on disk: it creates staging folders and marks them to be
 * ignored by Dropbox, parses their names, and later clears the mark and heartbeat files from a
 * folder. It also reads a fingerprint from an encrypted notebook and renames paths. The functions
 * share no state and can be called on their own. A mark that cannot be set or confirmed is
 * reported as a result and does not fail the creation.
 */
#include "quillmar/preserve/staging_dirs.h"

#include <cerrno>

#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/records/utf8.h"

namespace quillmar::preserve {
namespace {

constexpr std::string_view kPrefix = ".pvstage_";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kTimeDigits = 13;
// A ".notebookinfo" is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t kNotebookInfoLimit = 1024 * 1024;

records::StagingMarkResult mark_result(records::StagingMark m) { return records::StagingMarkResult{m}; }

// Writes the ignore mark and reads it back.
records::StagingMark mark_folder(const std::string& path) {
  // An injected error takes the place of the attribute write, so it is sorted into unsupported or
  // unconfirmed just as a real one would be.
  const int injected = os::fault_errno("preserve.staging.mark");
  Status written = injected != 0 ? os::xattr_error(injected) : os::set_xattr(path, os::kDropboxIgnoredAttr, "1");
  if (!written.ok()) {
    // The write itself tells a volume that refuses user attributes; otherwise ask it.
    if (written.code() == StatusCode::kUnavailable ||
        os::volume_supports_named_streams(path) == os::NamedStreams::kNo) {
      return records::StagingMark::kUnsupported;
    }
    return records::StagingMark::kUnconfirmed;
  }
  auto back = os::get_xattr(path, os::kDropboxIgnoredAttr);
  // Only the exact value read back counts as confirmed. A write that reported success but left no
  // value, or another one, is unconfirmed.
  if (back.ok() && back->has_value() && **back == "1") return records::StagingMark::kConfirmed;
  return records::StagingMark::kUnconfirmed;
}

}  // namespace

std::optional<std::pair<std::string, std::uint64_t>> parse_staging_dir_name(std::string_view name) {
  // 13 is the length of the prefix (9) plus the suffix (4), so the subtraction for the middle part
  // cannot go below zero.
  if (name.size() < 13 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Splitting at the last underscore lets the part before it contain underscores.
  // ".pvstage_a_b_1700000000000.tmp" gives "a_b" and 1700000000000.
  const std::size_t sep = middle.rfind('_');
  if (sep == std::string_view::npos || sep == 0 || middle.size() - sep - 1 != kTimeDigits) return std::nullopt;
  std::uint64_t time = 0;
  for (char c : middle.substr(sep + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Exactly 13 digits were required above, so the value cannot overflow 64 bits.
    time = time * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::make_pair(std::string(middle.substr(0, sep)), time);
}

Result<records::StagingMarkResult> create_marked_staging_dir(const std::string& path) {
  // mkdir itself reports an existing folder, so there is no gap between a check and the creation,
  // and a folder already there is never marked.
  if (int err = os::mkdir_errno(path, 0755); err != 0) {
    if (os::is_exists(err)) return Status::Error("staging_create_failed: exists");
    return Status::Error("staging_create_failed: os=" + std::to_string(err));
  }
  QM_TRY(os::fault_point("preserve.staging.after_mkdir"));
  return mark_result(mark_folder(path));
}

std::optional<std::string> final_path_name(std::string_view path) {
  // Trailing separators and "." components do not change the name.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Only the dot is removed here, and the next round strips the slash before it: "/a/b/./"
    // becomes "/a/b/.", then "/a/b/", then "/a/b", giving "b". A lone "." leaves nothing to name.
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      if (path.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The root path ends up here with an empty name. A ".." is refused because it does not say which
  // folder it leads to.
  if (name.empty() || name == ".." || !records::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

Status clear_dropbox_ignored_dir(const std::string& path) {
  auto st = os::stat_path(path);
  if (!st.ok() || !st->is_dir) return Status::Error("not_a_directory");
  // The attribute calls do not follow links, so the mark goes from the folder itself.
  auto target = os::canonicalize(path);
  if (!target.ok()) return Status::Error("not_a_directory");
  Status s = os::remove_xattr(*target, os::kDropboxIgnoredAttr);
  // A volume without user attributes holds no mark to clear.
  if (!s.ok() && s.code() != StatusCode::kUnavailable)
    return Status::Error("clear_dropbox_ignored_failed: " + s.message());
  return Status::Ok();
}

// A folder whose name starts with a dot is refused, which includes staging folders with their
// ".pvstage_" prefix, so their heartbeat files stay. A heartbeat file that is already gone is not
// an error, so the call can be repeated.
Status remove_final_heartbeat_files(const std::string& notebook_path) {
  auto name = final_path_name(notebook_path);
  if (!name) return Status::Error("invalid_path");
  if (name->starts_with('.')) return Status::Error("not_a_final_notebook_folder");
  auto st = os::stat_path(notebook_path);
  if (!st.ok() || !st->is_dir) return Status::Error("not_a_directory");
  for (const char* file : {"/.pvheartbeat.tmp", "/.pvheartbeat"}) {
    int err = os::unlink_errno(notebook_path + file);
    if (err != 0 && err != ENOENT) return Status::Error("remove_heartbeat_failed: " + os::error_text(err));
  }
  return Status::Ok();
}

// Whatever goes wrong, from an unreadable file to a missing encryption object, gives no
// fingerprint rather than an error. An identity that does not start with "enc:" is dropped too.
std::optional<std::string> source_notebook_fingerprint(const std::string& notebook_path) {
  auto text = os::read_file_limited(notebook_path + "/.notebookinfo", kNotebookInfoLimit);
  if (!text.ok()) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto enc = doc->find("encryption");
  if (enc == doc->end() || !enc->is_object()) return std::nullopt;
  auto identity = crypto::notebook_identity_key(*doc);
  if (!identity || !identity->starts_with("enc:")) return std::nullopt;
  return identity;
}

// Returns an errno value rather than a Status. Without the replace flag, an existing target makes
// the rename fail; other flag bits have no effect here.
int move_file_ex(const std::string& from, const std::string& to, std::uint8_t flags) {
  if ((flags & kMoveReplaceExisting) != 0) return os::rename_errno(from, to);
  return os::rename_noreplace_errno(from, to);
}

}  // namespace quillmar::preserve
