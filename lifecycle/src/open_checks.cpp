#include "quillmar/lifecycle/open_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/mutex.h"
#include "quillmar/records/json.h"
#include "quillmar/records/utf8.h"

namespace quillmar::lifecycle {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The verdicts are keyed by the canonical folder, so two spellings of one notebook share one.
std::string cache_key(const std::string& notebook_path) {
  auto key = db::notebook_key(notebook_path);
  return key.ok() ? *key : notebook_path;
}

Poisonable<std::map<std::string, InfoClass>>& encryption_cache() {
  static auto* cache = new Poisonable<std::map<std::string, InfoClass>>("notebook_encryption_cache");
  return *cache;
}

// One directory listing; entries carry their lstat data (an entry whose lstat fails makes
// the listing fail, as a step of it did).
struct DirEntry {
  std::string name;
  struct stat st {};
};
bool list_folder(const std::string& path, std::vector<DirEntry>& out, std::size_t limit = 0) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) return errno == 0;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, {}};
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    out.push_back(std::move(entry));
    if (limit != 0 && out.size() >= limit) return true;
  }
}

// A notebook folder carries .notebookinfo or one of the migration markers.
enum class Marker { kYes, kNo, kError };
Marker has_notebook_marker(const std::string& folder) {
  for (const char* name : {"/.notebookinfo", "/.migrating", "/._migration_temp"}) {
    struct stat st {};
    if (::lstat((folder + name).c_str(), &st) == 0) return Marker::kYes;
    if (errno != ENOENT && errno != ENOTDIR) return Marker::kError;
  }
  return Marker::kNo;
}

bool is_sqlite_plain_header(const std::string& db_path) {
  int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::memcmp(buf, "SQLite format 3\0", 16) == 0;
}

}  // namespace

bool name_leaves_folder(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

bool is_corrupt_copy_name(std::string_view name) {
  if (name.size() < 17 || name_leaves_folder(name)) return false;
  constexpr std::string_view kDash = "notes.db.corrupt-";
  constexpr std::string_view kDot = "notes.db.corrupt.";
  if (name.starts_with(kDash)) {
    std::vector<std::string_view> parts;
    std::string_view rest = name.substr(kDash.size());
    for (;;) {
      auto p = rest.find('-');
      parts.push_back(rest.substr(0, p));
      if (p == std::string_view::npos) break;
      rest = rest.substr(p + 1);
    }
    if (parts.size() != 2 && parts.size() != 3) return false;
    for (auto p : parts)
      if (!all_digits(p)) return false;
    return parts[0].size() == 8 && parts[1].size() == 6;
  }
  if (name.starts_with(kDot) && name.size() > 17) return all_digits(name.substr(17));
  return false;
}

InfoClass notebookinfo_encryption_class(const std::string& file) {
  auto text = os::read_file(file);
  if (!text.ok()) return text.status().code() == StatusCode::kNotFound ? InfoClass::kAbsent : InfoClass::kUnreadable;
  if (!records::is_valid_utf8(*text)) return InfoClass::kUnreadable;
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return InfoClass::kUnreadable;
  auto it = value->find("encryption");
  return (it != value->end() && !it->is_null()) ? InfoClass::kEncrypted : InfoClass::kPlain;
}

std::optional<std::string> keyless_open_refusal(const std::string& notebook_path) {
  const std::string key = cache_key(notebook_path);
  std::optional<InfoClass> verdict;
  bool cache_usable = true;
  {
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
      verdict = b == InfoClass::kAbsent ? v : b;
    } else {
      verdict = v;
    }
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
  const std::string db_path = notebook_path + "/notes.db";
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || st.st_size == 0)
    return *verdict == InfoClass::kAbsent ? "absent_no_db" : "unreadable_no_db";
  if (!is_sqlite_plain_header(db_path)) return "non_sqlite_header";
  return std::nullopt;
}

void forget_notebook_encryption_verdict(const std::string& notebook_path) {
  if (auto cache = encryption_cache().lock(); cache.ok()) (*cache)->erase(cache_key(notebook_path));
}

std::optional<std::string> quarantine_check(const std::string& notebook_path) {
  struct stat st {};
  if (::lstat((notebook_path + "/notes.db").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
    return std::nullopt;
  std::vector<DirEntry> entries;
  if (!list_folder(notebook_path, entries)) return "dir_unlistable";
  for (const auto& e : entries) {
    if (!records::is_valid_utf8(e.name) || !is_corrupt_copy_name(e.name)) continue;
    // A real folder of that name is not a copy; a link to one may stand for it.
    if (!S_ISDIR(e.st.st_mode)) return "quarantine_present";
  }
  return std::nullopt;
}

BodyKind notes_db_body_kind(const std::string& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0)
    return (errno == ENOENT || errno == ENOTDIR) ? BodyKind::kAbsent : BodyKind::kUnverifiable;
  struct stat lst {};
  bool link = ::lstat(db_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (S_ISDIR(st.st_mode) || link) return BodyKind::kNotPlainFile;
  return st.st_size > 0 ? BodyKind::kNonEmptyFile : BodyKind::kEmptyFile;
}

CreateDecision inspect_notebook_folder(const std::string& notebook_path, bool allow_create, bool under_lease) {
  auto refuse = [](std::string error, std::string reason) {
    return CreateDecision{false, std::move(error), std::move(reason), {}};
  };
  if (!allow_create && !under_lease) return refuse("notes_db_missing", "missing_not_allowed");
  switch (has_notebook_marker(notebook_path)) {
    case Marker::kError:
      return refuse("notes_db_root_unverified", "root_unverified");
    case Marker::kNo:
      return refuse("notes_db_root_not_writable", "root_not_writable");
    case Marker::kYes:
      break;
  }
  if (under_lease) return CreateDecision{true, "", "", {}};
  std::vector<DirEntry> entries;
  if (!list_folder(notebook_path, entries)) return refuse("notes_db_root_unverified", "root_unverified");
  std::vector<std::string> traces;
  auto add = [&](const char* word) {
    if (std::find(traces.begin(), traces.end(), word) == traces.end()) traces.emplace_back(word);
  };
  for (const auto& e : entries) {
    if (!records::is_valid_utf8(e.name)) continue;
    const std::string name = lower(e.name);
    if (name == "notes.db") return refuse("notes_db_root_unverified", "root_unverified");
    if (name == "notes.db-wal") {
      if (e.st.st_size > 0) add("wal_nonempty");
      continue;
    }
    if (name.size() >= 9 && name.starts_with("notes.db.")) {
      add("notes_db_dot_name");
      continue;
    }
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
    if (name == ".snapshots" && S_ISDIR(e.st.st_mode)) {
      std::vector<DirEntry> inner;
      DIR* d = ::opendir((notebook_path + "/" + e.name).c_str());
      if (d == nullptr) return refuse("notes_db_root_unverified", "root_unverified");
      ::closedir(d);
      if (!list_folder(notebook_path + "/" + e.name, inner, 1) || !inner.empty()) add("snapshots");
    }
  }
  if (traces.empty()) return CreateDecision{true, "", "", {}};
  CreateDecision d = refuse("notes_db_absent_with_traces", "absent_with_traces");
  d.traces = std::move(traces);
  return d;
}

}  // namespace quillmar::lifecycle
