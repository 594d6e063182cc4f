#include "page_files.h"

#include <cerrno>
#include <optional>

#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/fd_path.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/held_file.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/base64.h"
#include "quillmar/shell/message_limits.h"

namespace quillmar::shell::page_files {

namespace {

std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Status errno_status(int err) { return err == 0 ? Status::Ok() : Status::IoError(os::error_text(err)); }

// The error of a failed step as the pages read it: "<strerror> (os error <n>)", with the
// code of its class (NotFound for a missing file).
Status bare(int err) {
  Status s = os::status_from_errno(err);
  return Status(s.code(), os::error_text(err));
}
Status bare(const Status& s) { return Status(s.code(), os_error_text(s)); }

Status forbidden(const Json& args, const char* key) {
  auto it = args.find(key);
  return Status::Error("forbidden path: " + (it != args.end() && it->is_string() ? it->get<std::string>() : ""));
}

// True when some not-yet-existing part of `path` is in fact a link that leads nowhere:
// writing through it would create its target, wherever that is. An entry that another
// call creates between the two looks is a folder or file, not a link, and is no reason
// to refuse (parallel copies into one new shard folder meet that); a link that appears
// meanwhile is refused, since the name was resolved without it.
bool through_dangling_link(std::string path) {
  while (path != "/" && !path.empty() && !os::stat_path(path).ok()) {
    (void)os::fault_point("page_files.between_looks");
    auto entry = os::lstat_path(path);
    if (entry.ok() && entry->is_link) return true;
    path = os::parent_of(path);
  }
  return false;
}

// One call's view of the scope: the page's argument for the texts, and the access it needs.
struct Scope {
  const Json& args;
  const FsAllowed& allowed;
  FsAccess access;

  bool admits(const std::string& canonical) const { return allowed && allowed(canonical, access); }
  Result<std::string> resolve(const char* key, bool keep_last) const {
    return resolve_page_path(args, key, keep_last, [this](const std::string& p) { return admits(p); });
  }
};

// The file or folder `path` names, links followed, opened once and checked where it is.
Result<os::HeldFile> open_checked(const std::string& path, const Scope& scope, const char* key) {
  auto held = os::HeldFile::open(path);
  if (!held.ok()) return bare(held.error());
  auto where = held->where();
  if (!where.ok()) return bare(ENOENT);
  if (!scope.admits(*where)) return forbidden(scope.args, key);
  return std::move(*held);
}

// The entry `path` names: its folder opened once (links on the way followed), checked
// where it is with the entry's own name; the entry itself is never followed.
struct HeldEntry {
  os::ConfinedDir dir;
  std::string name;
  std::string path() const { return dir.path_of(name); }
};
Result<HeldEntry> open_entry(const std::string& path, const Scope& scope, const char* key) {
  const std::string name = os::file_name(path);
  if (path == "/" || !os::is_plain_name(name)) return forbidden(scope.args, key);
  auto dir = os::ConfinedDir::open(os::parent_of(path), "", os::MissingFolders::kRefuse);
  if (!dir.ok()) return bare(dir.error());
  auto where = os::where_is(*dir);
  if (!where.ok()) return bare(ENOENT);
  if (!scope.admits(os::join(*where, name))) return forbidden(scope.args, key);
  return HeldEntry{std::move(*dir), name};
}

Json describe_stamp(const os::FileStamp& st) {
  return Json{{"size", st.size},
              {"mtime", st.mtime_nanos / 1000000},
              {"isDirectory", st.is_dir},
              {"isFile", st.is_regular},
              {"isSymlink", st.is_link}};
}

// The base64 text of pieces as they come, the odd bytes of one piece carried to the next.
class Base64Writer {
 public:
  explicit Base64Writer(std::string& out) : out_(out) {}
  void add(std::string_view piece) {
    if (!carry_.empty()) {
      const std::size_t take = std::min(piece.size(), 3 - carry_.size());
      carry_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (carry_.size() < 3) return;
      out_ += encode_base64(carry_);
      carry_.clear();
    }
    const std::size_t whole = piece.size() - piece.size() % 3;
    out_ += encode_base64(piece.substr(0, whole));
    carry_.assign(piece.substr(whole));
  }
  void finish() { out_ += encode_base64(carry_); }

 private:
  std::string& out_;
  std::string carry_;
};

// A held file's bytes for a page: the base64 text (as JSON) or the text itself, read in
// pieces straight into the answer, never more than kMaxPageFileBytes.
Reply read_for_page(const os::HeldFile& file, bool as_text, const std::string& shown) {
  auto size = file.stat();
  std::string out;
  int err = 0;
  if (as_text) {
    if (size.ok() && size->size <= kMaxPageFileBytes) out.reserve(size->size);
    err = file.read(kMaxPageFileBytes, [&](std::string_view piece) { out.append(piece); });
  } else {
    // Base64 needs no escape in JSON: the answer is the text between quotes.
    if (size.ok() && size->size <= kMaxPageFileBytes) out.reserve(2 + (size->size + 2) / 3 * 4);
    out += '"';
    Base64Writer w(out);
    err = file.read(kMaxPageFileBytes, [&](std::string_view piece) { w.add(piece); });
    w.finish();
    out += '"';
  }
  if (err == EFBIG) return Status::InvalidArgument(too_large_text(shown));
  if (err != 0) return bare(err);
  return as_text ? json::dump(out) : std::move(out);
}

// A new file's name is flushed with its folder before the call answers, as a replaced
// file's is after its rename; a new file whose name could not be flushed goes again.
Status write_entry(const HeldEntry& at, std::string_view data, bool create_new) {
  Status s = create_new ? os::write_new_file(at.path(), data, 0644)
                        : os::atomic_write_file(at.path(), data, ".quillmar-" + os::random_hex(8) + ".tmp", 0644);
  if (s.ok() && create_new) {
    s = os::fault_point("page_files.new_file_folder_flush");
    if (s.ok()) s = errno_status(at.dir.sync());
    if (!s.ok()) (void)at.dir.remove(at.name);
  }
  return s.ok() ? s : Status::IoError(os_error_text(s));
}

// Copies the held regular file `from` over the entry `to` by replacement.
Status copy_over(const os::HeldFile& from, const HeldEntry& to) {
  auto st = from.stat();
  if (!st.ok()) return bare(st.status());
  if (st->is_dir) return bare(EISDIR);
  if (!st->is_regular) return bare(EINVAL);
  auto in = from.open_for_reading();
  if (!in.ok()) return bare(in.error());
  const std::string tmp = to.name + ".quillmar-" + os::random_hex(8) + ".tmp";
  if (Status s = os::copy_file_to_new(*in, to.dir.path_of(tmp)); !s.ok()) return Status::IoError(os_error_text(s));
  if (int err = to.dir.rename(tmp, to.name); err != 0) {
    (void)to.dir.remove(tmp);
    return errno_status(err);
  }
  return errno_status(to.dir.sync());
}

Reply remove_entry(const HeldEntry& at, bool recursive) {
  auto st = os::lstat_path(at.path());
  if (!st.ok()) return bare(st.status());
  if (!st->is_dir)
    QM_TRY(errno_status(at.dir.remove(at.name)));
  else if (recursive)
    QM_TRY(errno_status(at.dir.remove_tree(at.name)));
  else
    QM_TRY(errno_status(os::rmdir_errno(at.path())));
  return null_reply();
}

// Makes `path` and the folders missing on the way, walking from the root without following
// any link: the path is already resolved, so a link met on the way was swapped in since.
Reply make_folders(const std::string& path, const Scope& scope) {
  auto dir = os::ConfinedDir::open("/", path.substr(1), os::MissingFolders::kCreate);
  if (!dir.ok()) return errno_status(dir.error());
  auto where = os::where_is(*dir);
  if (!where.ok() || !scope.admits(*where)) return forbidden(scope.args, "path");
  return null_reply();
}

// "fs|exists": a file that opens is asked about where the kernel says it opened it, its
// canonical path, which is all the check by name would have resolved (once per call, in
// place of walking the path twice). A path that does not open (nothing there, or a link
// that leads nowhere) is checked by name, which refuses one outside the scope.
Reply exists(const Scope& scope, const char* key) {
  QM_ASSIGN_OR_RETURN(const std::string norm, normal_page_path(scope.args, key));
  if (auto held = os::HeldFile::open(norm); held.ok()) {
    auto where = held->where();
    if (where.ok() && !scope.admits(*where)) return forbidden(scope.args, key);
    if (where.ok()) return json::dump(true);
  }
  QM_ASSIGN_OR_RETURN(std::string path, scope.resolve(key, false));
  auto held = os::HeldFile::open(path);
  if (!held.ok()) return json::dump(false);
  auto where = held->where();
  if (where.ok() && !scope.admits(*where)) return forbidden(scope.args, key);
  return json::dump(where.ok());
}

// Whether the call needs the scope's writing access.
bool writes(const std::string& op) {
  return op == "fs|write_file" || op == "fs|write_text_file" || op == "fs|write_files" || op == "fs|mkdir" ||
         op == "fs|remove" || op == "fs|rename";
}

// The answer of a batch: a list of what `one` answers for each item (the text it gives, or
// {"err": "<text>"}), `one` seeing the length of the answer so far.
template <class One>
std::string each_answered(const Json& items, One&& one) {
  std::string out = "[";
  for (const Json& item : items) {
    if (out.size() > 1) out += ',';
    Reply r = one(item, out.size());
    if (r.ok()) {
      out += *r;
    } else {
      out += "{\"err\":";
      json::write_string(out, r.status().message());
      out += '}';
    }
  }
  out += ']';
  return out;
}

// "fs|read_files": each of `paths` read as "fs|read_file" reads one file (as
// "fs|read_text_file" with `text`), every check included; one answer per path: {"ok": ...}
// or {"err": text}. A file that would carry the answer past the message limit is answered
// "the answer has no room for the file: <path>", for the page to read it on its own.
Reply read_files(const Json& args, const FsAllowed& allowed) {
  auto paths = args.find("paths");
  if (paths == args.end() || !paths->is_array()) return Status::InvalidArgument("`paths` must be a list of paths");
  const char* op = flag_arg(args, "text") ? "fs|read_text_file" : "fs|read_file";
  // Room for the brackets and the call's own framing.
  constexpr std::size_t kRoom = 1024;
  return each_answered(*paths, [&](const Json& path, std::size_t so_far) -> Reply {
    QM_ASSIGN_OR_RETURN(std::string text, run(op, Json{{"path", path}}, allowed));
    if (so_far + text.size() + kRoom > kMaxMessageBytes)
      return Status::InvalidArgument("the answer has no room for the file: " + path.get<std::string>());
    return "{\"ok\":" + text + "}";
  });
}

// "fs|write_files": each of `files` ({path, data, createNew}) written as "fs|write_text_file"
// writes one, every check included, the missing folders above it first made as a recursive
// "fs|mkdir" makes them when `folders` is set; one answer per file: null or {"err": text}.
Reply write_files(const Json& args, const FsAllowed& allowed) {
  auto files = args.find("files");
  if (files == args.end() || !files->is_array()) return Status::InvalidArgument("`files` must be a list of files");
  const bool folders = flag_arg(args, "folders");
  return each_answered(*files, [&](const Json& file, std::size_t) -> Reply {
    auto path = file.is_object() ? file.find("path") : file.end();
    if (path == file.end() || !path->is_string()) return Status::InvalidArgument("a file is {path, data}");
    if (folders && os::is_absolute(path->get_ref<const std::string&>())) {
      const std::string folder = os::parent_of(os::lexically_normal(path->get_ref<const std::string&>()));
      QM_TRY(run("fs|mkdir", Json{{"path", folder}, {"recursive", true}}, allowed).status());
    }
    return run("fs|write_text_file", file, allowed);
  });
}

// "fs|walk": every file below the folder `path` in one answer, {files: [{path, size, mtime,
// isFile, isSymlink}], failed: [folder]}, paths relative to `path`, depth first in each
// folder's own order, as a page's walk over "fs|read_dir" lists them. Each entry is described
// as it is (a link as a link, its target never read); folders are opened through their
// parent and never through a link, so the walk stays below `path`. A folder that cannot be
// listed is named in `failed` ("" for `path` itself) and the walk goes on with the rest.
Reply walk(const os::HeldFile& root) {
  Json files = Json::array();
  Json failed = Json::array();
  auto top = os::DirListing::open(os::descriptor_link(root.native()));
  if (!top.ok()) {
    failed.push_back("");
    return json::dump(Json{{"files", std::move(files)}, {"failed", std::move(failed)}});
  }
  std::size_t bytes = 0;
  const auto list = [&](auto& self, os::DirListing& dir, const std::string& rel) -> Status {
    os::DirListing::Entry e;
    for (;;) {
      const auto step = dir.next(e, os::FollowLinks::kNo);
      if (step == os::DirListing::Step::kEnd) return Status::Ok();
      if (step != os::DirListing::Step::kEntry) continue;  // gone while listed
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      bytes += child.size() + 96;
      if (bytes > kMaxMessageBytes / 2) return Status::InvalidArgument("the answer has no room for the walk");
      if (e.is_dir && !e.is_link) {
        auto sub = dir.open_child(e.name, os::FollowLinks::kNo);
        if (!sub.ok()) {
          failed.push_back(std::move(child));
          continue;
        }
        QM_TRY(self(self, *sub, child));
        continue;
      }
      files.push_back(Json{{"path", std::move(child)},
                           {"size", e.size},
                           {"mtime", e.mtime_nanos / 1000000},
                           {"isFile", e.is_regular},
                           {"isSymlink", e.is_link}});
    }
  };
  QM_TRY(list(list, *top, ""));
  return json::dump(Json{{"files", std::move(files)}, {"failed", std::move(failed)}});
}

}  // namespace

bool changes(const std::string& op) {
  return !(op == "fs|exists" || op == "fs|stat" || op == "fs|lstat" || op == "fs|read_file" ||
           op == "fs|read_text_file" || op == "fs|read_dir" || op == "fs|read_files" || op == "fs|walk");
}

std::string too_large_text(const std::string& path) {
  return "the file is larger than " + std::to_string(kMaxPageFileBytes >> 20) +
         " MiB, more than a page reads at once: " + path;
}

Result<std::string> normal_page_path(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return Status::InvalidArgument(std::string("`") + key + "` must be a path");
  const std::string& path = it->get_ref<const std::string&>();
  if (path.find('\0') != std::string::npos) return Status::InvalidArgument(kNulInPath);
  if (!os::is_absolute(path)) return Status::InvalidArgument("path must be absolute: " + path);
  return os::lexically_normal(path);
}

Result<std::string> resolve_page_path(const Json& args, const char* key, bool keep_last, const PathAllowed& allowed) {
  QM_ASSIGN_OR_RETURN(const std::string norm, normal_page_path(args, key));
  const std::string& path = args.find(key)->get_ref<const std::string&>();
  Result<std::string> resolved = Status::NotFound("");
  if (keep_last && norm != "/") {
    auto parent = os::canonicalize_lenient(os::parent_of(norm));
    if (parent.ok() && !through_dangling_link(*parent)) resolved = os::join(*parent, os::file_name(norm));
  } else if (auto existing = os::canonicalize(norm); existing.ok()) {
    resolved = std::move(*existing);  // it exists: no link on the way leads nowhere
  } else {
    auto full = os::canonicalize_lenient(norm);
    if (full.ok() && !through_dangling_link(*full)) resolved = *full;
  }
  if (!resolved.ok() || !allowed || !allowed(*resolved)) return Status::Error("forbidden path: " + path);
  return resolved;
}

std::vector<std::string> touched_paths(const Json& args) {
  std::vector<std::string> out;
  auto add = [&out](const Json& v) {
    out.push_back(v.is_string() && os::is_absolute(v.get_ref<const std::string&>())
                      ? os::lexically_normal(v.get_ref<const std::string&>())
                      : std::string("/"));
  };
  for (const char* key : {"path", "oldPath", "newPath", "fromPath", "toPath"})
    if (auto it = args.find(key); it != args.end()) add(*it);
  if (auto paths = args.find("paths"); paths != args.end() && paths->is_array())
    for (const Json& p : *paths) add(p);
  if (auto files = args.find("files"); files != args.end() && files->is_array())
    for (const Json& f : *files) add(f.is_object() && f.contains("path") ? f["path"] : Json());
  if (out.empty()) out.emplace_back("/");
  return out;
}

Reply run(const std::string& op, const Json& args, const FsAllowed& allowed) {
  if (op == "fs|read_files") return read_files(args, allowed);
  if (op == "fs|write_files") return write_files(args, allowed);
  const Scope scope{args, allowed, writes(op) ? FsAccess::kWrite : FsAccess::kRead};
  const bool keep_last = op == "fs|remove" || op == "fs|lstat" || op == "fs|rename";
  const char* key = op == "fs|rename" ? "oldPath" : op == "fs|copy_file" ? "fromPath" : "path";
  if (op == "fs|exists") return exists(scope, key);
  QM_ASSIGN_OR_RETURN(std::string path, scope.resolve(key, keep_last));

  if (op == "fs|stat") {
    QM_ASSIGN_OR_RETURN(os::HeldFile held, open_checked(path, scope, key));
    auto st = held.stat();
    if (!st.ok()) return bare(st.status());
    return json::dump(describe_stamp(*st));
  }
  if (op == "fs|lstat") {
    QM_ASSIGN_OR_RETURN(HeldEntry at, open_entry(path, scope, key));
    auto st = os::lstat_path(at.path());
    if (!st.ok()) return bare(st.status());
    return json::dump(describe_stamp(*st));
  }
  if (op == "fs|read_file" || op == "fs|read_text_file") {
    QM_ASSIGN_OR_RETURN(os::HeldFile held, open_checked(path, scope, key));
    return read_for_page(held, op == "fs|read_text_file", text_arg(args, key));
  }
  if (op == "fs|read_dir") {
    QM_ASSIGN_OR_RETURN(os::HeldFile held, open_checked(path, scope, key));
    auto entries = held.entries();
    if (!entries.ok()) return bare(entries.error());
    Json out = Json::array();
    for (const auto& e : *entries)
      out.push_back(
          Json{{"name", e.name}, {"isDirectory", e.is_dir}, {"isFile", e.is_regular}, {"isSymlink", e.is_link}});
    return json::dump(out);
  }
  if (op == "fs|walk") {
    QM_ASSIGN_OR_RETURN(os::HeldFile held, open_checked(path, scope, key));
    auto st = held.stat();
    if (!st.ok()) return bare(st.status());
    if (!st->is_dir) return bare(ENOTDIR);
    return walk(held);
  }
  if (op == "fs|write_file" || op == "fs|write_text_file") {
    const std::string data = text_arg(args, "data");
    std::optional<std::vector<std::uint8_t>> bytes;
    if (op == "fs|write_file") {
      auto decoded = decode_base64(data);
      if (!decoded.ok()) return Status::InvalidArgument("`data` is not valid base64");
      bytes = std::move(*decoded);
    }
    QM_ASSIGN_OR_RETURN(HeldEntry at, open_entry(path, scope, key));
    const std::string_view content =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view(data);
    QM_TRY(write_entry(at, content, flag_arg(args, "createNew")));
    return null_reply();
  }
  if (op == "fs|mkdir") {
    if (flag_arg(args, "recursive")) return make_folders(path, scope);
    QM_ASSIGN_OR_RETURN(HeldEntry at, open_entry(path, scope, key));
    QM_TRY(errno_status(os::mkdir_errno(at.path(), 0755)));
    return null_reply();
  }
  if (op == "fs|remove") {
    QM_ASSIGN_OR_RETURN(HeldEntry at, open_entry(path, scope, key));
    return remove_entry(at, flag_arg(args, "recursive"));
  }
  if (op == "fs|rename") {
    QM_ASSIGN_OR_RETURN(std::string to, scope.resolve("newPath", true));
    QM_ASSIGN_OR_RETURN(HeldEntry from_at, open_entry(path, scope, key));
    QM_ASSIGN_OR_RETURN(HeldEntry to_at, open_entry(to, scope, "newPath"));
    if (Status s = os::rename_replace(from_at.path(), to_at.path()); !s.ok()) return bare(s);
    return null_reply();
  }
  if (op == "fs|copy_file") {
    const Scope dest{args, allowed, FsAccess::kWrite};
    QM_ASSIGN_OR_RETURN(std::string to, dest.resolve("toPath", false));
    QM_ASSIGN_OR_RETURN(os::HeldFile from, open_checked(path, scope, key));
    QM_ASSIGN_OR_RETURN(HeldEntry to_at, open_entry(to, dest, "toPath"));
    QM_TRY(copy_over(from, to_at));
    return null_reply();
  }
  return Status::NotFound("no such operation: " + op);
}

}  // namespace quillmar::shell::page_files
