/*
 * Decides which notebook a document belongs to and whether a path may be used inside a notebook
 * folder. check_notebook_path ties the path part together: it compares path and root as text,
 * looks for a marker in the root, and then has ConfinedDir open or create the folders below it.
 * The text checks come first, so a path outside the root is refused before anything is created on
 * disk. Each refusal carries an outcome that error_text turns into the reported string.
 */
#include "quillmar/crypto/notebook_identity.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/crypto/wire_texts.h"
#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"

namespace quillmar::crypto {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const char* const kMarkers[] = {".notebookinfo", ".migrating", "._migration_temp"};

}  // namespace

std::string normalize_slashes_copy(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Gives "enc:" plus a hash of the salt for an encrypted document, or "pid:" plus the persistent id
// for a plain one. An encryption object without a usable salt yields nothing and does not fall
// back to the id; a null one counts as absent.
std::optional<std::string> notebook_identity_key(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto enc = document.find("encryption");
  if (enc != document.end() && !enc->is_null()) {
    if (!enc->is_object()) return std::nullopt;
    auto salt = enc->find("salt");
    if (salt == enc->end() || !salt->is_string() || salt->get_ref<const std::string&>().empty()) return std::nullopt;
    // Hashes the salt as the text stored in the document, without decoding it, so a change of
    // letter case gives another key.
    auto digest = sha256(as_bytes(salt->get_ref<const std::string&>()));
    return "enc:" + encode_hex(digest);
  }
  auto pid = document.find("persistentId");
  if (pid == document.end() || !pid->is_string() || pid->get_ref<const std::string&>().empty()) return std::nullopt;
  return "pid:" + pid->get<std::string>();
}

// Splits "a\b/" into a and b. An empty input is valid and gives no parts, which stands for the
// root itself.
std::optional<std::vector<std::string>> safe_relative_components(std::string_view relative) {
  std::vector<std::string> parts;
  if (relative.empty()) return parts;
  std::string text(relative);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // Tested before trailing slashes are removed; otherwise "/" would shrink to an empty text and no
  // longer look absolute.
  if (text[0] == '/' || (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':')) return std::nullopt;
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part comes from a doubled slash, as in "a//b". Windows drops trailing dots and
    // spaces and gives ':' a special meaning, so such names could reach a different entry there.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos ||
        part.find('\0') != std::string::npos || part.back() == ' ' || part.back() == '.') {
      return std::nullopt;
    }
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Compares whole components, so "/n/ab" is not under "/n/a", while "/n/a/b/c" gives "b/c". A path
// equal to the root gives an empty string, which is a success.
std::optional<std::string> path_under_root(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty() || os::is_absolute(root) != os::is_absolute(path)) return std::nullopt;
  const std::vector<std::string> r = os::split_components(root);
  const std::vector<std::string> p = os::split_components(path);
  if (r.empty() || p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest += (rest.empty() ? "" : "/") + p[i];
  if (!safe_relative_components(rest)) return std::nullopt;
  return rest;
}

Result<bool> notebook_marker_exists(const std::string& folder) {
  for (const char* marker : kMarkers) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(std::filesystem::path(folder) / marker, ec);
    // An error other than "not found" ends the search, so an unreadable folder is not mistaken for
    // one without markers.
    if (ec && !os::is_not_found(ec.value())) return Status::IoError(os::error_text(ec.value()));
    if (!ec && std::filesystem::exists(st)) return true;
  }
  return false;
}

std::string NotebookPathCheck::error_text() const {
  switch (outcome) {
    case NotebookPathOutcome::kOk:
      return "";
    case NotebookPathOutcome::kNotNotebookRoot:
      return kNotebookRootNotWritable;
    case NotebookPathOutcome::kRootUnverified:
      return kNotebookRootUnverifiedPrefix + detail;
    case NotebookPathOutcome::kNotUnderRoot:
      return "not_under_notebook_root";
    case NotebookPathOutcome::kDirCreateFailed:
      return "dir_create_failed: " + detail;
  }
  return "";
}

NotebookPathCheck check_notebook_path(const std::string& root, const std::string& path) {
  using O = NotebookPathOutcome;
  auto fail = [](O outcome, std::string detail = {}) { return NotebookPathCheck{outcome, {}, std::move(detail)}; };
  if (!records::is_valid_utf8(root)) return fail(O::kNotUnderRoot);
  // A root made only of slashes also ends up empty here, so the top of the file system is refused
  // as a notebook.
  if (normalize_slashes_copy(root).empty()) return fail(O::kNotNotebookRoot);
  if (!records::is_valid_utf8(path)) return fail(O::kNotUnderRoot);
  std::optional<std::string> relative = path_under_root(root, path);
  if (!relative) return fail(O::kNotUnderRoot);
  // Returns a refusal, or nothing when the root holds a marker and the check may go on.
  auto marker_test = [&]() -> std::optional<NotebookPathCheck> {
    Result<bool> marker = notebook_marker_exists(root);
    if (!marker.ok()) return fail(O::kRootUnverified, marker.status().message());
    if (!*marker) return fail(O::kNotNotebookRoot);
    return std::nullopt;
  };
  if (auto refused = marker_test()) return *refused;
  // Runs at most twice. A "not found" on the first pass may mean that a folder vanished meanwhile,
  // so the marker is tested again before the second try, and a root that has lost its marker is
  // refused and not filled with new folders.
  for (bool retried = false;; retried = true) {
    auto made = os::ConfinedDir::open(root, *relative, os::MissingFolders::kCreate);
    if (made.ok()) break;
    // A link below the root may lead anywhere: the folder is not known to be inside.
    if (made.error() == ELOOP) return fail(O::kNotUnderRoot);
    if (!os::is_not_found(made.error()) || retried) return fail(O::kDirCreateFailed, os::error_text(made.error()));
    if (auto refused = marker_test()) return *refused;
  }
  // The folders are the path's own names: only "/" separates them.
  std::filesystem::path current(root);
  for (const std::string& part : os::split_components(*relative)) current /= part;
  return NotebookPathCheck{O::kOk, current.string(), {}};
}

}  // namespace quillmar::crypto
