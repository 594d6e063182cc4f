/*
 * Builds the in-memory picture of a note's resources that the drive works from, and translates
 * between shown paths and map keys. Folders and files are held in two maps keyed by lower-cased
 * backslash paths, with the shown names as values beside them. build_drive_context checks the
 * inputs, brings names into drive form, fills the folder map, gives every surviving resource a
 * unique key, and then finds its encrypted file and times. That order matters, since file keys
 * with a suffix must avoid the folder keys. path_key_of and key_display_path take the folder map's
 * read lock themselves, so a caller must not hold its write lock.
 */
#include "quillmar/drive/drive_context.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "quillmar/drive/path_segments.h"
#include "quillmar/folders/shard_dir_name.h"
#include "quillmar/folders/text_case.h"
#include "quillmar/fuse/volume.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/entry_stat.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"
#include "quillmar/resources/resource_lookup.h"

namespace quillmar::drive {

namespace {

// The Unix epoch in FILETIME ticks of 100 ns. It is added when going from Unix time and subtracted
// when going back; one millisecond is 10000 ticks.
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ULL;

std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// "\" + the first `count` pieces joined by "\", lower-cased as one text.
std::string key_of(const std::vector<std::string_view>& pieces, std::size_t count) {
  std::string raw;
  for (std::size_t i = 0; i < count; ++i) {
    raw += '\\';
    raw += pieces[i];
  }
  // No pieces means the root, whose key is a single backslash and not an empty string.
  if (raw.empty()) raw = "\\";
  return folders::unicode_lower(raw);
}

// "\docs\a" gives "a", and the root key gives an empty text. Without a backslash rfind returns
// npos, and npos + 1 wraps to 0, so the whole key is returned.
std::string last_component(const std::string& key) { return key.substr(key.rfind('\\') + 1); }

// Ids and extensions come from the interface unchecked; only a plain name keeps the
// encrypted file inside the note folder.
bool holds_separator(std::string_view text) {
  // The length 3 is given because the set itself contains a NUL; built from the bare literal, the
  // view would end before it.
  return text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// Runs before anything is built, because ids and the extension are later joined into file paths
// without another test.
Status check_inputs(const DriveMountInputs& in) {
  auto refuse = [](std::string_view arg, const std::string& why) {
    return Status::InvalidArgument("invalid args `" + std::string(arg) + "` for command `mount_winfsp_drive`: " + why);
  };
  if (holds_separator(in.file_extension)) {
    return refuse("fileExtension", "the extension must not hold a path separator or NUL");
  }
  for (const auto& meta : in.resource_metas) {
    if (meta.id.empty() || meta.id == "." || meta.id == ".." || holds_separator(meta.id)) {
      // The id may hold broken bytes, so it is made valid UTF-8 before it goes into the message.
      return refuse("resourceMetas",
                    "resource id \"" + records::to_valid_utf8(meta.id) + "\" is not a plain file name");
    }
  }
  return Status::Ok();
}

// Tries the likeliest places first: the recorded shard, the shard derived from the id, the note
// folder, the other shards, the rest of the tree and last the parent folder. When the file is
// nowhere, the path directly in the note folder is returned, so an entry has a path even though no
// file may be there.
std::string find_enc_path(const records::ResourceMeta& meta, const std::string& file, DataDirListing& listing) {
  const std::string& note = listing.root;
  auto exists = [&](const std::string& p) { return listing_path_exists(listing, p); };
  if (meta.res_shard_num) {
    std::string p = os::join(os::join(note, shard_folder_name(*meta.res_shard_num)), file);
    if (exists(p)) return p;
  }
  if (std::string p = os::join(os::join(note, folders::resource_shard_dir_name(meta.id)), file); exists(p)) return p;
  const std::string direct = os::join(note, file);
  if (exists(direct)) return direct;
  for (const auto& shard : listing.shard_dirs) {
    if (std::string p = os::join(shard.path, file); exists(p)) return p;
  }
  // If some folder could not be listed, the collected file_paths may lack the file, so the tree is
  // searched on disk. Only a listing without failures is trusted to answer by itself.
  if (!listing.failed_dirs.empty()) {
    if (auto hit = resources::find_file_in_tree(note, file, static_cast<unsigned>(listing.max_depth))) return *hit;
  } else if (auto it = listing.file_paths.find(file); it != listing.file_paths.end()) {
    return it->second;
  }
  const std::string parent = os::parent_of(note);
  if (!parent.empty() && parent != note) {
    const std::string p = os::join(parent, file);
    // Read once and kept in the listing, so that many resources missing from the note do not each
    // list the parent again.
    if (!listing.parent_names) listing.parent_names = lowercase_entry_names(parent);
    // The set holds lower-cased names and is asked only for ASCII ones; other names, or a parent
    // that gave no set, are looked up on disk.
    bool found = (*listing.parent_names && records::is_ascii(file))
                     ? (*listing.parent_names)->contains(records::ascii_lower(file))
                     : os::stat_entry(p, os::FollowLinks::kYes).ok();
    if (found) return p;
  }
  return direct;
}

// Counts from the listing when the shard lies within it, and reads the directory only otherwise. A
// shard that is absent from the listing or cannot be opened counts as 0.
std::uint32_t count_shard_files(const ShardDir& shard, const DataDirListing& listing, std::string_view ext) {
  std::uint32_t count = 0;
  if (auto key = listing_rel_key(listing, shard.path)) {
    auto it = listing.folder_files.find(*key);
    if (it == listing.folder_files.end()) return 0;
    for (const auto& name : it->second) count += is_counted_resource_file(name, ext) ? 1 : 0;
    return count;
  }
  auto dir = os::DirListing::open(shard.path);
  if (!dir.ok()) return 0;
  os::DirListing::Entry e;
  for (;;) {
    auto step = dir->next(e, os::FollowLinks::kYes);
    if (step == os::DirListing::Step::kEnd) return count;
    // One unreadable entry does not end the count; the loop stops only at kEnd.
    if (step == os::DirListing::Step::kUnreadable) continue;
    if (e.is_regular && records::is_valid_utf8(e.name) && is_counted_resource_file(e.name, ext)) ++count;
  }
}

// Only the highest-numbered shard is counted; gaps and room in lower ones are ignored. With shards
// 1 and 3, a full shard 3 gives {4, 0}, and with no shards at all numbering starts at 1.
DriveShardState shard_state(const DataDirListing& listing, std::string_view ext) {
  std::uint32_t s = 1;
  for (const auto& shard : listing.shard_dirs) s = std::max(s, shard.number);
  std::uint32_t c = 0;
  for (const auto& shard : listing.shard_dirs) {
    if (shard.number == s) {
      c = count_shard_files(shard, listing, ext);
      break;
    }
  }
  if (c < kShardCapacity) return {s, c};
  return {s + 1, 0};
}

std::optional<std::uint64_t> ms_filetime_of(std::optional<std::uint64_t> ft) {
  if (!ft || *ft < kUnixEpochFiletime) return std::nullopt;  // before 1970
  // Cuts the time to whole milliseconds, the precision of recorded times: 12345 ticks past the
  // epoch become 1 ms and so 10000 ticks.
  return filetime_from_ms(static_cast<std::int64_t>((*ft - kUnixEpochFiletime) / 10000));
}

// A name too long for Linux (more than 255 bytes) with its stem cut at a character's end,
// its extension kept, so that it is listed; the room left lets a collision's "_n" fit too.
std::string fitted_name(std::string name) {
  constexpr std::size_t kLinuxNameMax = 255;
  constexpr std::size_t kFittedMax = 250;
  constexpr std::size_t kExtensionMax = 16;
  if (linux_name_size(name) <= kLinuxNameMax) return name;
  std::string ext;
  // A leading dot does not start an extension, and a tail longer than 16 bytes with its dot is
  // treated as part of the stem, which may be cut.
  if (const std::size_t dot = name.rfind('.');
      dot != std::string::npos && dot != 0 && name.size() - dot <= kExtensionMax) {
    ext = name.substr(dot);
    name.resize(dot);
  }
  // The extension is at most 16 bytes, so this cannot wrap. For ".pdf" the stem may use 246 bytes.
  const std::size_t budget = kFittedMax - linux_name_size(ext);
  std::size_t used = 0;
  std::size_t cut = 0;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t next = at + 1;
    while (next < name.size() && (static_cast<unsigned char>(name[next]) & 0xC0) == 0x80) ++next;
    // kNameBackslash counts as one byte, as in linux_name_size, so the budget is measured in the
    // same way as the limit above.
    const std::size_t size = name.compare(at, fuse::kNameBackslash.size(), fuse::kNameBackslash) == 0 ? 1 : next - at;
    // Stops before a character that does not fit whole: with 245 of 246 bytes used, a 3-byte
    // character is dropped and the cut stays at 245.
    if (used + size > budget) break;
    used += size;
    cut = at = next;
  }
  name.resize(cut);
  return name + ext;
}

}  // namespace

// Four digits are a minimum, not a limit: 7 gives "res_0007" and 12345 gives "res_12345". The
// largest number needs 15 bytes with its NUL, so the buffer always suffices.
std::string shard_folder_name(std::uint32_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "res_%04u", number);
  return buf;
}

// Length of the name when each kNameBackslash is counted as the single byte of a real backslash;
// every occurrence takes its size less one off the total.
std::size_t linux_name_size(std::string_view name) {
  std::size_t held = 0;
  for (std::size_t at = name.find(fuse::kNameBackslash); at != std::string_view::npos;
       at = name.find(fuse::kNameBackslash, at + fuse::kNameBackslash.size())) {
    ++held;
  }
  return name.size() - held * (fuse::kNameBackslash.size() - 1);
}

// Replaces each character that would split or end a path, so the result is one entry of its
// folder. Dots are replaced only in names such as "..", while "a.b" keeps its dot.
std::string drive_name_form(std::string_view name) {
  if (name.empty()) return std::string(kEmptyNameForm);
  std::string out;
  out.reserve(name.size());
  // A name of dots alone would be a step through the folders wherever it is read as a path.
  const bool dots_only = name.find_first_not_of('.') == std::string_view::npos;
  for (char c : name) {
    if (c == '\\') {
      out += fuse::kNameBackslash;
    } else if (c == '/') {
      out += fuse::kNameSlash;
    } else if (c == '\0') {
      out += kNameNul;
    } else if (c == '.' && dots_only) {
      out += kNameDot;
    } else {
      out += c;
    }
  }
  // Fitting comes last because the replacements above can make the name longer.
  return fitted_name(std::move(out));
}

// Each piece is converted separately so that the slashes between folders survive: "//a//b/" gives
// "/a/b", and a path without pieces gives "/".
std::string drive_folder_path_form(std::string_view path) {
  std::string out;
  for (std::string_view piece : collect_nonempty_path_segments(path, '/')) {
    out += '/';
    out += drive_name_form(piece);
  }
  return out.empty() ? std::string("/") : out;
}

// orig_name is set only where the drive's name differs from the recorded one, so without it both
// are the same. A recorded name with a dot segment yields nothing, and the caller has to handle
// that.
std::optional<std::string> recorded_old_name(const DriveEntry& entry) {
  if (!entry.orig_name) return entry.name;
  if (holds_dot_segment(*entry.orig_name)) return std::nullopt;
  return entry.orig_name;
}

// Clamps at both ends: zero and negative times give 0, and times too large for the result give
// UINT64_MAX.
std::uint64_t filetime_from_ms(std::int64_t ms) {
  if (ms <= 0) return 0;
  const auto u = static_cast<std::uint64_t>(ms);
  // Compares by division, since the multiplication below could already have wrapped.
  if (u > (UINT64_MAX - kUnixEpochFiletime) / 10000) return UINT64_MAX;
  return u * 10000 + kUnixEpochFiletime;
}

std::uint64_t filetime_now() {
  const std::int64_t nanos = os::clock().wall_nanos();
  if (nanos < 0) return kFolderCreationTime;
  return filetime_from_ms(nanos / 1000000);
}

std::string folder_key_for(std::string_view path) {
  auto pieces = collect_nonempty_path_segments(path, '/');
  return key_of(pieces, pieces.size());
}

// Must yield the same form as key_of, because file keys are compared with folder keys. The name is
// appended whole, and a missing folder means the root: "A.txt" gives "\a.txt".
std::string file_key_for(const std::optional<std::string>& folder, std::string_view name) {
  auto pieces = collect_nonempty_path_segments(folder ? std::string_view(*folder) : std::string_view("/"), '/');
  std::string raw;
  for (auto p : pieces) {
    raw += '\\';
    raw += p;
  }
  raw += '\\';
  raw += name;
  return folders::unicode_lower(raw);
}

// Leaves out hidden files and those whose stem ends in "_th". With the extension ".bin", "a.bin"
// counts and "a_th.bin" does not.
bool is_counted_resource_file(std::string_view name, std::string_view extension) {
  if (!name.ends_with(extension) || name.starts_with('.')) return false;
  std::string_view stem = name.substr(0, std::min(name.rfind('.'), name.size()));
  return !stem.ends_with("_th");
}

// Returns one slot per resource, in the same order as metas. A slot stays empty for an earlier
// duplicate of an id, or when no free name was found, and build_drive_context skips it.
std::vector<std::optional<std::pair<std::string, std::string>>> assign_file_keys(
    const std::vector<records::ResourceMeta>& metas, const std::unordered_set<std::string>& folder_keys) {
  std::unordered_map<std::string_view, std::size_t> last_of_id;
  last_of_id.reserve(metas.size());
  // Later entries overwrite earlier ones, so of several resources with one id only the last gets a
  // key. The map's views point into metas, which must stay unchanged here.
  for (std::size_t i = 0; i < metas.size(); ++i) last_of_id[metas[i].id] = i;
  std::vector<std::optional<std::pair<std::string, std::string>>> slots(metas.size());
  std::unordered_set<std::string> taken;
  taken.reserve(metas.size());
  std::vector<std::size_t> collided;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (last_of_id[metas[i].id] != i) continue;
    std::string key = file_key_for(metas[i].folder, metas[i].name);
    if (!taken.insert(key).second) {
      collided.push_back(i);
      continue;
    }
    slots[i].emplace(std::move(key), metas[i].name);
  }
  // Suffixes are given out only after all plain names are claimed. For "a.txt", "a.txt" and
  // "a_1.txt", the third keeps its name and the second becomes "a_2.txt".
  for (std::size_t i : collided) {
    const std::string& name = metas[i].name;
    const std::size_t dot = name.rfind('.');
    // A leading dot is not an extension, so ".env" becomes ".env_1" and not "_1.env".
    const bool split = dot != std::string::npos && dot != 0;
    for (int n = 1; n <= 999; ++n) {
      std::string candidate =
          split ? name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot) : name + "_" + std::to_string(n);
      std::string key = file_key_for(metas[i].folder, candidate);
      if (taken.contains(key) || folder_keys.contains(key)) continue;
      taken.insert(key);
      slots[i].emplace(std::move(key), std::move(candidate));
      break;
    }
  }
  return slots;
}

// Recorded times are used only when both are there; otherwise both come from the file on disk, so
// the two never mix sources. A file time that is missing or before 1970 is filled in from the
// other one.
std::pair<std::uint64_t, std::uint64_t> entry_file_times(const records::ResourceMeta& meta, const std::string& enc_path,
                                                         const DataDirListing& listing) {
  if (meta.created_at_ms && meta.updated_at_ms) {
    return {filetime_from_ms(*meta.created_at_ms), filetime_from_ms(*meta.updated_at_ms)};
  }
  auto times = listing_entry_times(listing, enc_path);
  if (!times) return {kFolderCreationTime, kFolderCreationTime};
  auto created = ms_filetime_of(times->created);
  auto modified = ms_filetime_of(times->modified);
  if (!created && !modified) return {kFolderCreationTime, kFolderCreationTime};
  if (!created) created = modified;
  if (!modified) modified = created;
  return {*created, *modified};
}

// The newest change among the files directly in the folder; files in subfolders do not count. The
// map has no index by folder, so every call walks all files.
std::uint64_t folder_time(std::string_view folder_key, const FileMap& files) {
  std::optional<std::uint64_t> newest;
  for (const auto& [key, entry] : files) {
    const std::size_t cut = key.rfind('\\');
    // For "\docs\a.txt" the parent is "\docs"; for "\a.txt" the cut is at 0 and the parent is the
    // root.
    std::string_view parent =
        (cut == std::string::npos || cut == 0) ? std::string_view("\\") : std::string_view(key).substr(0, cut);
    if (parent == folder_key) newest = std::max(newest.value_or(0), entry.modified);
  }
  return newest.value_or(kFolderCreationTime);
}

// A folder's shown name can differ from the last piece of its key, so the path is resolved one
// segment at a time. With key "\a" shown as "B", the path "\B\x.txt" gives "\a\x.txt".
std::string path_key_of(DriveFileSystem& fs, std::string_view path) {
  std::string lower = folders::unicode_lower(path);
  auto guard = fs.folders.read();
  if (!guard.ok() || (**guard).empty()) return lower;
  const FolderMap& folders = **guard;
  auto shown_lower = [](const std::string& key, const std::string& name) {
    return folders::unicode_lower(name.empty() ? std::string_view(key).substr(key.rfind('\\') + 1) : name);
  };
  std::string key;
  bool renamed = false;
  for (std::string_view segment : collect_nonempty_path_segments(lower, '\\')) {
    std::string direct = key + '\\' + std::string(segment);
    // The key alone is not enough: a folder now shown under another name must not answer to its
    // old one.
    if (auto it = folders.find(direct); it != folders.end() && shown_lower(it->first, it->second) == segment) {
      key = std::move(direct);
      continue;
    }
    // The smallest matching key, so that two folders shown alike always resolve the same way.
    const std::string parent = key.empty() ? "\\" : key;
    const std::string* match = nullptr;
    for (const auto& [k, name] : folders) {
      if (notify_parent(k) == parent && k != "\\" && shown_lower(k, name) == segment && (!match || k < *match)) {
        match = &k;
      }
    }
    if (match) {
      key = *match;
      renamed = true;
    } else {
      // No folder is shown under this name, as for a file or a folder about to be created, so the
      // segment is used as given.
      key = std::move(direct);
    }
  }
  // Without a renamed folder the lower-cased path is returned exactly as it came, with any doubled
  // or trailing backslashes.
  return renamed ? key : lower;
}

// The reverse of path_key_of: folders above the last segment get their shown names from the map.
// Key "\docs\a.txt" with last_name "A.txt" and a folder shown as "Docs" gives "\Docs\A.txt". A
// display_path that is already known is returned unchanged.
std::string key_display_path(DriveFileSystem& fs, const std::optional<std::string>& display_path, std::string_view key,
                             const std::optional<std::string>& last_name) {
  if (display_path) return *display_path;
  auto segments = collect_nonempty_path_segments(key, '\\');
  if (segments.empty()) return "\\";
  auto guard = fs.folders.read();
  const FolderMap* names = guard.ok() && !(*guard)->empty() ? &**guard : nullptr;
  std::string prefix;
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    prefix += '\\';
    prefix += segments[i];
    out += '\\';
    if (i + 1 == segments.size()) {
      out += last_name ? std::string_view(*last_name) : segments[i];
    } else if (auto it = names ? names->find(prefix) : FolderMap::const_iterator{}; names && it != names->end()) {
      out += it->second;
    } else {
      out += segments[i];
    }
  }
  return out;
}

Result<std::unique_ptr<DriveFileSystem>> build_drive_context(const DriveMountInputs& in, DataDirListing& listing,
                                                             DriveShared shared) {
  if (Status s = check_inputs(in); !s.ok()) return s;
  auto fs = std::make_unique<DriveFileSystem>();
  fs->app_handle = in.app_handle;
  fs->note_folder = in.note_folder;
  fs->notebook_root = in.notebook_root;
  fs->file_extension = in.file_extension;
  fs->rescue_dir = in.rescue_dir;
  fs->shared = std::move(shared);

  // No callback can run yet, so the maps are filled without their locks' contention.
  auto folders_guard = fs->folders.write();
  auto files_guard = fs->files.write();
  FolderMap& folders = **folders_guard;
  FileMap& files = **files_guard;
  for (const auto& given : in.resource_folders) {
    records::ResourceFolder folder = given;
    folder.path = drive_folder_path_form(folder.path);
    if (folder.name) folder.name = drive_name_form(*folder.name);
    auto pieces = collect_nonempty_path_segments(strip_leading_slashes(folder.path), '/');
    std::string key = key_of(pieces, pieces.size());
    // A folder given explicitly overwrites a name derived earlier from a child's path, while
    // ancestors are added only if absent. "/a/b" followed by "/a" named "A" therefore ends with
    // "A", in either order.
    folders[key] = folder.name && !folder.name->empty() ? *folder.name : last_component(key);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      std::string ancestor = key_of(pieces, i);
      if (!folders.contains(ancestor)) folders.emplace(ancestor, last_component(ancestor));
    }
  }
  // Names as the drive holds them: each one a single entry of its folder.
  std::vector<records::ResourceMeta> metas = in.resource_metas;
  for (auto& meta : metas) {
    meta.name = drive_name_form(meta.name);
    if (meta.folder) meta.folder = drive_folder_path_form(*meta.folder);
  }
  // The views point into metas, so the names and folders there must have their final form before
  // this loop.
  std::unordered_set<std::string_view> seen_folders;  // many resources share a folder
  for (const auto& meta : metas) {
    std::string_view folder = meta.folder ? std::string_view(*meta.folder) : "/";
    if (!seen_folders.insert(folder).second) continue;
    auto pieces = collect_nonempty_path_segments(folder, '/');
    for (std::size_t n = 1; n <= pieces.size(); ++n) {
      std::string key = key_of(pieces, n);
      if (!folders.contains(key)) folders.emplace(key, last_component(key));
    }
  }
  // Collected after both loops, so that a suffixed file name also avoids folders known only from a
  // resource's path.
  std::unordered_set<std::string> folder_keys;
  for (const auto& [key, name] : folders) folder_keys.insert(key);
  auto slots = assign_file_keys(metas, folder_keys);
  files.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    // Taken from the inputs and not from metas, which has the same order but changed names. The
    // comparison below needs the recorded name.
    const auto& meta = in.resource_metas[i];
    auto& [key, name] = *slots[i];
    DriveEntry entry;
    entry.enc_path = find_enc_path(meta, meta.id + in.file_extension, listing);
    // Needs enc_path from the line above, since the times may have to come from that file.
    std::tie(entry.created, entry.modified) = entry_file_times(meta, entry.enc_path, listing);
    if (meta.name != name) entry.orig_name = meta.name;
    entry.name = std::move(name);
    entry.mime_type = meta.mime_type;
    entry.resource_id = meta.id;
    entry.size = meta.size;
    files.insert_or_assign(std::move(key), std::move(entry));
  }
  **fs->shard.lock() = shard_state(listing, in.file_extension);
  return Result<std::unique_ptr<DriveFileSystem>>(std::move(fs));
}

}  // namespace quillmar::drive
