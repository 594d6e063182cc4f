/*
 * Decides from the files of a notebook folder whether its database may be opened without a key or
 * created anew. The encryption verdict comes from .notebookinfo, then its backup, then the
 * database header; clear verdicts from the first two are kept in a cache shared by the whole
 * process. The creation check looks for traces of an earlier database, so that a body that has
 * gone missing is not quietly replaced by an empty one. Refusals carry short reason words, which
 * open_notebook_db logs.
 */
#include "quillmar/lifecycle/open_checks.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/source_checks.h"
#include "quillmar/db/wire_texts.h"
#include "quillmar/lifecycle/wire_texts.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/mutex.h"
#include "quillmar/records/json.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::lifecycle {
namespace {

// The verdicts are keyed by the canonical folder, so two spellings of one notebook share one.
std::string cache_key(const std::string& notebook_path) {
  // Without a canonical form the path serves as given, so the cache still works for that spelling.
  auto key = db::notebook_key(notebook_path);
  return key.ok() ? *key : notebook_path;
}

// Allocated once and not destroyed, so it stays usable for threads still running at exit.
Poisonable<std::map<std::string, InfoClass>>& encryption_cache() {
  static auto* cache = new Poisonable<std::map<std::string, InfoClass>>("notebook_encryption_cache");
  return *cache;
}

// One directory listing; entries carry their lstat data (an entry whose lstat fails makes
// the listing fail, as a step of it did).
struct DirEntry {
  std::string name;
  os::FileStamp st;
};
// On false, out may hold part of the listing and must not be used.
bool list_folder(const std::string& path, std::vector<DirEntry>& out) {
  auto names = os::list_dir(path);
  if (!names.ok()) return false;
  for (std::string& name : *names) {
    auto st = os::lstat_path(path + "/" + name);
    if (!st.ok()) return false;
    out.push_back(DirEntry{std::move(name), *st});
  }
  return true;
}

bool is_sqlite_plain_header(const std::string& db_path) {
  auto head = os::read_file_prefix(db_path, 16);
  // The explicit length keeps the closing zero in the view, which would otherwise end at 15
  // characters.
  return head.ok() && head->bytes.size() == 16 && head->bytes == std::string_view("SQLite format 3\0", 16);
}

}  // namespace

// A plain substring test, so a harmless name such as "a..b" is refused too.
bool name_leaves_folder(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

bool is_corrupt_copy_name(std::string_view name) {
  // Both prefixes are 17 characters long, so a shorter name can match neither.
  if (name.size() < 17 || name_leaves_folder(name)) return false;
  constexpr std::string_view kDash = "notes.db.corrupt-";
  constexpr std::string_view kDot = "notes.db.corrupt.";
  if (name.starts_with(kDash)) {
    // "notes.db.corrupt-12345678-123456-2" splits into parts of 8, 6 and 1 digits and passes; with
    // the first part alone it fails. This is the shape corrupt_copy_name builds, so the two must
    // stay in step.
    std::vector<std::string_view> parts;
    std::string_view rest = name.substr(kDash.size());
    for (;;) {
      auto p = rest.find('-');
      // Without a further dash p is npos, and substr then yields the whole rest as the last part.
      parts.push_back(rest.substr(0, p));
      if (p == std::string_view::npos) break;
      rest = rest.substr(p + 1);
    }
    if (parts.size() != 2 && parts.size() != 3) return false;
    for (auto p : parts)
      if (!records::all_ascii_digits(p)) return false;
    return parts[0].size() == 8 && parts[1].size() == 6;
  }
  // The dot form needs at least one character after its prefix, so the bare prefix is no copy
  // name.
  if (name.starts_with(kDot) && name.size() > 17) return records::all_ascii_digits(name.substr(17));
  return false;
}

// Only a file that is not found is absent; other read failures, bad UTF-8 and anything but a JSON
// object are unreadable. The "encryption" value itself is not examined: missing or null means
// plain, anything else, even false, means encrypted.
InfoClass notebookinfo_encryption_class(const std::string& file) {
  auto text = os::read_file(file);
  if (!text.ok()) return text.status().code() == StatusCode::kNotFound ? InfoClass::kAbsent : InfoClass::kUnreadable;
  if (!records::is_valid_utf8(*text)) return InfoClass::kUnreadable;
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return InfoClass::kUnreadable;
  auto it = value->find("encryption");
  return (it != value->end() && !it->is_null()) ? InfoClass::kEncrypted : InfoClass::kPlain;
}

// Gives none when the open may go on without a key, and otherwise the reason for refusing.
std::optional<std::string> keyless_open_refusal(const std::string& notebook_path) {
  const std::string key = cache_key(notebook_path);
  std::optional<InfoClass> verdict;
  bool cache_usable = true;
  {
    // The lock is dropped before any file is read. If it is poisoned, the verdict is worked out
    // from the files on each call.
    auto cache = encryption_cache().lock();
    if (!cache.ok()) {
      cache_usable = false;
    } else if (auto it = (*cache)->find(key); it != (*cache)->end()) {
      verdict = it->second;
    }
  }
  if (!verdict) {
    InfoClass v = notebookinfo_encryption_class(notebook_path + "/.notebookinfo");
    if (v == InfoClass::kUnreadable || v == InfoClass::kAbsent) {
      InfoClass b = notebookinfo_encryption_class(notebook_path + "/.notebookinfo.bak");
      // The backup decides only if it exists. Absent plus an encrypted backup gives encrypted;
      // unreadable without a backup stays unreadable.
      verdict = b == InfoClass::kAbsent ? v : b;
    } else {
      verdict = v;
    }
    // Absent and unreadable are not cached, as a file that arrives or becomes readable later must
    // be able to change the answer.
    if (cache_usable && (*verdict == InfoClass::kEncrypted || *verdict == InfoClass::kPlain)) {
      if (auto cache = encryption_cache().lock(); cache.ok()) (**cache)[key] = *verdict;
    }
  }
  switch (*verdict) {
    case InfoClass::kEncrypted:
      return "encrypted_notebookinfo";
    case InfoClass::kPlain:
      return std::nullopt;
    case InfoClass::kAbsent:
    case InfoClass::kUnreadable:
      break;
  }
  // With no clear answer from the info files the body decides: only a file with the plain SQLite
  // header may be opened without a key.
  const std::string db_path = notebook_path + "/notes.db";
  auto st = os::stat_path(db_path);
  if (!st.ok() || st->size == 0) return *verdict == InfoClass::kAbsent ? "absent_no_db" : "unreadable_no_db";
  if (!is_sqlite_plain_header(db_path)) return "non_sqlite_header";
  return std::nullopt;
}

// Cached verdicts do not expire, so a change to the notebook's encryption reaches
// keyless_open_refusal only after this call.
void forget_notebook_encryption_verdict(const std::string& notebook_path) {
  if (auto cache = encryption_cache().lock(); cache.ok()) (*cache)->erase(cache_key(notebook_path));
}

std::optional<std::string> quarantine_check(const std::string& notebook_path) {
  // Matters only when notes.db is surely missing. Any other lstat failure is passed on as none,
  // and notes_db_body_kind looks at the file again in the open path.
  if (auto st = os::lstat_path(notebook_path + "/notes.db"); st.ok() || !st.status().IsNotFound()) return std::nullopt;
  std::vector<DirEntry> entries;
  if (!list_folder(notebook_path, entries)) return "dir_unlistable";
  for (const auto& e : entries) {
    if (!records::is_valid_utf8(e.name) || !is_corrupt_copy_name(e.name)) continue;
    // A real folder of that name is not a copy; a link to one may stand for it.
    if (!e.st.is_dir) return "quarantine_present";
  }
  return std::nullopt;
}

// stat follows a link and lstat does not: a link to an existing file is kNotPlainFile, while one
// that leads nowhere is kAbsent.
BodyKind notes_db_body_kind(const std::string& db_path) {
  auto st = os::stat_path(db_path);
  if (!st.ok()) return st.status().IsNotFound() ? BodyKind::kAbsent : BodyKind::kUnverifiable;
  auto lst = os::lstat_path(db_path);
  const bool link = lst.ok() && lst->is_link;
  if (st->is_dir || link) return BodyKind::kNotPlainFile;
  return st->size > 0 ? BodyKind::kNonEmptyFile : BodyKind::kEmptyFile;
}

CreateDecision inspect_notebook_folder(const std::string& notebook_path, bool allow_create, bool under_lease) {
  auto refuse = [](std::string error, std::string reason) {
    return CreateDecision{false, std::move(error), std::move(reason), {}};
  };
  // A lease stands in for allow_create, but not for the marker check that follows.
  if (!allow_create && !under_lease) return refuse(db::kNotesDbMissing, "missing_not_allowed");
  switch (db::find_notebook_marker(notebook_path)) {
    case db::NotebookMarker::kError:
      return refuse(kRootUnverified, "root_unverified");
    case db::NotebookMarker::kNo:
      return refuse(kRootNotWritable, "root_not_writable");
    case db::NotebookMarker::kYes:
      break;
  }
  // Under a lease, traces of an earlier database are expected and do not block the new one.
  if (under_lease) return CreateDecision{true, "", "", {}};
  std::vector<DirEntry> entries;
  if (!list_folder(notebook_path, entries)) return refuse(kRootUnverified, "root_unverified");
  std::vector<std::string> traces;
  // Each word is listed once, in the order first met.
  auto add = [&](const char* word) {
    if (std::find(traces.begin(), traces.end(), word) == traces.end()) traces.emplace_back(word);
  };
  for (const auto& e : entries) {
    if (!records::is_valid_utf8(e.name)) continue;
    const std::string name = records::ascii_lower(e.name);
    // The caller found no body, so this is a link that leads nowhere, a spelling in other letter
    // case, or a file that has just arrived. Creating could collide with it.
    if (name == "notes.db") return refuse(kRootUnverified, "root_unverified");
    if (name == "notes.db-wal") {
      // An empty log holds nothing that could be lost.
      if (e.st.size > 0) add("wal_nonempty");
      continue;
    }
    if (name.size() >= 9 && name.starts_with("notes.db.")) {
      add("notes_db_dot_name");
      continue;
    }
    // Another .db file counts as a possible copy of the notes, apart from the name patterns listed
    // here.
    if (name.ends_with(".db") && name != "thumbs.db" && name.find(".conflict-local-") == std::string::npos &&
        name.find(".corrupt-") == std::string::npos && name.find(".cloud") == std::string::npos) {
      add("conflict_db");
      continue;
    }
    if (name == ".pinindex" || name == ".metaindex" || name == ".folioindex" || name == ".facetindex" ||
        name == ".orderindex") {
      add("mirror");
      continue;
    }
    if (name == ".snapshots" && e.st.is_dir) {
      // Uses the name as it is on disk, because the lower-cased one may not exist on a
      // case-sensitive file system.
      auto inner = os::list_dir(notebook_path + "/" + e.name);
      if (!inner.ok()) return refuse(kRootUnverified, "root_unverified");
      if (!inner->empty()) add("snapshots");
    }
  }
  if (traces.empty()) return CreateDecision{true, "", "", {}};
  CreateDecision d = refuse(kAbsentWithTraces, "absent_with_traces");
  d.traces = std::move(traces);
  return d;
}

}  // namespace quillmar::lifecycle
