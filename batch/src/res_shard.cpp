// The numbered-folder layout: the state test and the migration that gathers loose files,
// two-character shard folders and other folders of ._data into res_NNNN folders.
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "layout_support.h"
#include "quillmar/batch/resource_layout.h"
#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/crypto/wire_texts.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::batch {
namespace {

using Entry = os::DirListing::Entry;
using Step = os::DirListing::Step;

constexpr std::string_view kResShardMarker = ".res_shard_v1";
constexpr std::string_view kResNamedMarker = ".res_named_shard_v1";

// "res_" and at least four digits whose value fits in 32 bits. A longer number is not
// taken as folder 0 (whose ids would point at a res_0000 that is not there): such a folder
// is an ordinary named one.
std::optional<std::uint32_t> numbered_folder(std::string_view name) {
  // Eight characters are "res_" plus four digits: "res_0012" gives 12, while "res_12" is too short
  // and counts as an ordinary name.
  if (!name.starts_with("res_") || name.size() < 8) return std::nullopt;
  auto value = records::parse_unsigned_decimal(name.substr(4), std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Letters, digits, "_" and "-" are allowed, so a name with a dot never passes and hidden folders
// stay out.
bool is_two_char_shard_name(std::string_view name) {
  if (name.size() != 2) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || records::is_ascii_digit(c) || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// A file a shard folder may still hold that the migration has to gather.
bool is_leftover_name(std::string_view name) {
  const std::string text = records::to_valid_utf8(name);
  return text.empty() || (!text.starts_with('.') && !text.ends_with(".bak"));
}

bool shard_folder_has_leftover(const std::string& folder) {
  bool found = false;
  // The listing's own result is not looked at: a folder that cannot be read reports whatever was
  // found up to then, which may be nothing.
  for_each_entry(
      folder, [&](const Entry& f) { found = found || (f.is_regular && is_leftover_name(f.name)); }, nullptr, true);
  return found;
}

// Pads to four digits and grows beyond them: 7 gives "res_0007" and 12345 gives "res_12345".
// numbered_folder reads both forms back.
std::string numbered_name(std::uint32_t n) { return fmt::format("res_{:04}", n); }

// The guard before anything moves: the note folder inside the root both as the names read
// and after resolving links (a root that matches only when letter case is ignored is
// another folder here), and a root that is a notebook's.
bool root_admits(const std::string& root, const std::string& note_folder) {
  // A lookup that fails refuses just as a negative answer does, so an unreadable marker or a path
  // that cannot be resolved stops the migration before its first move.
  if (!crypto::path_under_root(root, note_folder)) return false;
  auto marker = crypto::notebook_marker_exists(root);
  if (!marker.ok() || !*marker) return false;
  auto canonical_root = os::canonicalize(root);
  auto canonical_note = os::canonicalize(note_folder);
  return canonical_root.ok() && canonical_note.ok() && os::is_within(*canonical_root, *canonical_note);
}

}  // namespace

// True means the migration still has work. Without ._data there is nothing to gather; a missing
// marker settles it at once; with both markers present, only a shard folder that has received
// files again makes it true.
bool res_shard_state(const std::string& data) {
  if (!os::stat_path(data).ok()) return false;
  if (!os::exists(os::join(data, kResShardMarker))) return true;
  if (!os::exists(os::join(data, kResNamedMarker))) return true;
  bool needed = false;
  // A listing that fails also answers true, which leads the caller to the migration, where the
  // same failure is returned as an error.
  if (!for_each_entry(data, [&](const Entry& e) {
        if (!needed && e.is_dir && is_two_char_shard_name(e.name))
          needed = shard_folder_has_leftover(os::join(data, e.name));
      }))
    return true;
  return needed;
}

// Surveys ._data without changing it, then moves backups out, gathers files into numbered folders,
// removes emptied folders and writes the markers. The result pairs each known resource id with its
// folder number, in id order because it is copied from a map. A file that cannot be moved is
// skipped, not turned into an error.
Result<std::vector<std::pair<std::string, std::uint32_t>>> migrate_note_to_res_shard(const std::string& note_folder,
                                                                                     std::string_view ext,
                                                                                     std::uint32_t cap_arg,
                                                                                     const std::string& root) {
  if (root.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return Status::Error(crypto::kNotebookRootRequired);
  const std::string data = os::join(note_folder, "._data");
  if (!os::stat_path(data).ok()) return std::vector<std::pair<std::string, std::uint32_t>>{};
  // A cap of 0 selects 5000 files per folder.
  const std::uint32_t cap = cap_arg == 0 ? 5000 : cap_arg;
  const bool shard_marked = os::exists(os::join(data, kResShardMarker));
  const bool named_marked = os::exists(os::join(data, kResNamedMarker));

  std::map<std::string, std::uint32_t> folder_of;
  // Files per numbered folder, thumbnails left out, so the cap limits resources and a full folder
  // can still take their thumbnails.
  std::map<std::uint32_t, std::uint32_t> groups;
  std::uint32_t highest = 0;
  bool pending_backup = false;
  std::vector<std::string> shard_folders, named_folders;
  std::vector<std::pair<std::string, std::string>> loose;

  // Survey.
  int list_err = 0;
  const bool listed = for_each_entry(
      data,
      [&](const Entry& e) {
        const std::string path = os::join(data, e.name);
        if (e.is_dir) {
          if (auto n = numbered_folder(e.name)) {
            highest = std::max(highest, *n);
            for_each_entry(path, [&](const Entry& f) {
              if (!f.is_regular) return;
              if (f.name.ends_with(".bak")) {
                // A backup whose name is already taken in ._data is not pending: the recovery
                // below would skip it anyway, and counting it would keep every later run from
                // taking the early return.
                if (!os::exists(os::join(data, f.name))) pending_backup = true;
                return;
              }
              if (f.name.starts_with('.')) return;
              // A resource and its thumbnail share one id. If an id turns up in two numbered
              // folders, the one listed first is kept.
              folder_of.try_emplace(resource_id_from_file_name(f.name), *n);
              if (!is_thumbnail_name(f.name)) ++groups[*n];
            });
          } else if (is_two_char_shard_name(e.name)) {
            shard_folders.push_back(path);
          } else if (!named_marked && !e.name.starts_with('.')) {
            // Collected only until the second marker exists; after that, other folders in ._data
            // are left alone.
            named_folders.push_back(path);
          }
        } else if (e.is_regular && is_shard_candidate_name(e.name, ext)) {
          loose.emplace_back(path, e.name);
        }
      },
      &list_err);
  if (!listed) return Status::Error("._data 読み取り失敗: " + os::error_text(list_err));

  bool leftover = false;
  for (const auto& folder : shard_folders) {
    if (shard_folder_has_leftover(folder)) {
      leftover = true;
      break;
    }
  }
  // Reads folder_of when called, so the last return includes ids placed by the moves, while the
  // early return gives the survey alone.
  auto reply = [&] { return std::vector<std::pair<std::string, std::uint32_t>>(folder_of.begin(), folder_of.end()); };
  // With nothing to do, the answer comes before the root check, so a finished folder can be read
  // without passing the guard that protects writes.
  if (shard_marked && named_marked && !leftover && !pending_backup) return reply();
  if (!root_admits(root, note_folder)) return Status::Error(crypto::kNotebookRootNotWritable);

  // Backups left inside numbered folders go back to ._data.
  for_each_entry(data, [&](const Entry& e) {
    if (!e.is_dir || !numbered_folder(e.name)) return;
    const std::string folder = os::join(data, e.name);
    for_each_entry(folder, [&](const Entry& f) {
      if (!f.is_regular || !f.name.ends_with(".bak")) return;
      const std::string source = os::join(folder, f.name);
      const std::string target = os::join(data, f.name);
      if (os::exists(target)) {
        fmt::print(stderr, "[res_shard] bak回収スキップ（宛先既存）: {}\n", shown(target));
        return;
      }
      // The test above can be outdated by the time of the move, so a target that appeared in
      // between comes back as EEXIST and is treated as the same skip.
      if (int err = move_no_replace(source, target); err == 0) {
        fmt::print(stderr, "[res_shard] bak回収: {} -> {}\n", shown(source), shown(target));
      } else if (err == EEXIST) {
        fmt::print(stderr, "[res_shard] bak回収スキップ（宛先既存）: {}\n", shown(target));
      } else {
        fmt::print(stderr, "[res_shard] bak回収失敗 {} -> {}: {}\n", shown(source), shown(target), os::error_text(err));
      }
    });
  });

  // Filling goes on in the highest folder found, or starts at 1 if there is none. With a cap of
  // 5000 and 5000 resources in res_0003, the first new id goes to res_0004.
  std::uint32_t current = highest == 0 ? 1 : highest;
  if (groups[current] >= cap) ++current;

  std::vector<std::pair<std::string, std::string>> candidates;
  // Shard folders pass no list, so folders inside them are not followed. Hidden files and backups
  // stay where they are, and the extension is not tested here, unlike for loose files.
  auto gather_files = [&](const std::string& folder, std::vector<std::string>* subfolders) {
    for_each_entry(folder, [&](const Entry& f) {
      const std::string path = os::join(folder, f.name);
      if (f.is_dir && subfolders && !f.name.starts_with('.')) subfolders->push_back(path);
      if (f.is_regular && !f.name.starts_with('.') && !f.name.ends_with(".bak")) candidates.emplace_back(path, f.name);
    });
  };
  if (!shard_marked || leftover)
    for (const auto& folder : shard_folders) gather_files(folder, nullptr);
  if (!shard_marked) candidates.insert(candidates.end(), loose.begin(), loose.end());
  if (!named_marked) {
    // The walk uses a copy because named_folders grows with each subfolder found; the removal
    // further down needs that full list.
    std::vector<std::string> stack = named_folders;
    while (!stack.empty()) {
      const std::string folder = stack.back();
      stack.pop_back();
      std::vector<std::string> subfolders;
      gather_files(folder, &subfolders);
      for (const auto& sub : subfolders) {
        named_folders.push_back(sub);
        stack.push_back(sub);
      }
    }
  }
  // Resources come before thumbnails, in otherwise unchanged order. The resource picks the folder
  // and its thumbnail then follows: once "abc123.enc" is in res_0003, "abc123_th.enc" finds that
  // id known and goes there too.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return compare_resource_names(a.second, b.second); });

  for (const auto& [source, name] : candidates) {
    const std::string id = resource_id_from_file_name(name);
    std::uint32_t target;
    const auto known = folder_of.find(id);
    const bool is_new = known == folder_of.end();
    if (!is_new) {
      target = known->second;
    } else {
      // With a cap of 2 and one resource in folder 3, the first new id fills folder 3 and the
      // second opens folder 4. The place is counted before the move, so a move that fails still
      // uses it up and a folder can end below the cap.
      if (groups[current] >= cap) ++current;
      ++groups[current];
      target = current;
    }
    const std::string folder = os::join(data, numbered_name(target));
    const crypto::NotebookPathCheck made = crypto::check_notebook_path(root, folder);
    // The id is not recorded on this path, so a later file with the same id chooses a folder
    // afresh.
    if (!made.ok()) {
      fmt::print(stderr, "[res_shard] res_NNNN 作成失敗 {}: {} — スキップ\n", shown(folder), made.error_text());
      continue;
    }
    const std::string destination = os::join(folder, name);
    if (destination == source) {
      if (is_new) folder_of.emplace(id, target);
      continue;
    }
    // The move stands first in the condition because it must run for known ids too. A new id is
    // recorded only after its move succeeded, which keeps the result from naming a folder the file
    // never reached.
    if (move_or_skip("res_shard", source, destination) && is_new) folder_of.emplace(id, target);
  }

  for (const auto& folder : shard_folders) {
    if (auto listing = os::DirListing::open(folder); listing.ok() && !listing->has_any_entry())
      (void)os::rmdir_errno(folder);
  }
  if (!named_marked) {
    // rmdir takes only empty folders, so "a/b" must go before "a". Folders that still hold
    // something fail to be removed, and that result is ignored on purpose.
    std::vector<std::string> deepest = named_folders;
    std::stable_sort(deepest.begin(), deepest.end(),
                     [](const std::string& a, const std::string& b) { return compare_paths_deepest_first(a, b); });
    for (const auto& folder : deepest)
      if (os::exists(folder)) (void)os::rmdir_errno(folder);
  }
  // The markers come last: a run that ends earlier leaves them unwritten, and the next one surveys
  // again, finding the files already moved in their numbered folders.
  if (!shard_marked) QM_TRY(write_marker(os::join(data, kResShardMarker), "res_shard_v1\n"));
  if (!named_marked) QM_TRY(write_marker(os::join(data, kResNamedMarker), "res_named_shard_v1\n"));
  return reply();
}

}  // namespace quillmar::batch
