/*
 * Creates folders confined to a base, reads optional text with timed retries, and removes an empty
 * resource folder. A single read reports its failure by status code, and the retry loop decides
 * from that code whether another attempt makes sense. An absent text file or resource folder
 * counts as success, not as an error.
 */
#include "quillmar/folders/small_files.h"

#include <fmt/core.h>

#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"

namespace quillmar::folders {
namespace {

// Components with empty and "." ones dropped; a leading "/" kept as a component of its own.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  // `<=` allows one last round at the end of the text, whose empty component is dropped.
  // "/a//b/./" gives "/", "a", "b".
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (!c.empty() && c != ".") out.push_back(c);
    start = slash + 1;
  }
  return out;
}

constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(150),
                                                      std::chrono::milliseconds(400)};

}  // namespace

// Compares whole components, so /v/note2 is not inside /v/note, while the base counts as inside
// itself. The check works on the text alone, so a ".." is refused even where it would lead back
// inside.
bool lies_inside(std::string_view base, std::string_view dir) {
  auto b = components_of(base), d = components_of(dir);
  for (auto c : d) {
    if (c == "..") return false;
  }
  if (d.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != d[i]) return false;
  }
  return true;
}

// Checks and creates one folder at a time: those ahead of a refused one stay on disk. An empty
// list is Ok whether or not the base exists.
Status create_dirs_inside(const std::string& base, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    if (!lies_inside(base, dir)) return Status::Error("不正なパス（base の外）: " + dir);
    if (int err = os::create_dirs_errno(dir); err != 0) {
      return Status::Error(fmt::format("ディレクトリ作成エラー ({}): {}", dir, os::error_text(err)));
    }
  }
  return Status::Ok();
}

Result<std::optional<std::string>> read_text_once(const std::string& path) {
  auto text = os::read_file(path);
  if (text.status().IsNotFound()) return std::optional<std::string>();
  // IoError is the one code read_with_retries tries again; the Corruption below ends it at once,
  // as the bytes were read.
  if (!text.ok()) return Status::IoError(text.status().message());
  if (!records::is_valid_utf8(*text)) return Status::Corruption("invalid_data: not utf-8");
  return std::optional<std::string>(std::move(text).value());
}

Result<std::optional<std::string>> read_with_retries(const std::string& path,
                                                     const std::function<Result<std::optional<std::string>>()>& attempt,
                                                     const std::function<void(std::chrono::milliseconds)>& pause) {
  std::string last;
  for (std::size_t i = 0;; ++i) {
    auto r = attempt();
    if (r.ok() || r.status().code() != StatusCode::kIoError) return r;
    last = r.status().message();
    // Three pauses make four attempts: after the fourth, i is 3 and the loop ends without waiting.
    if (i == std::size(kRetryPauses)) break;
    pause(kRetryPauses[i]);
  }
  return Status::Error(fmt::format("read_optional_text_file 失敗 ({}): {}", path, last));
}

Status remove_empty_resource_folder(const std::string& note_folder, const std::optional<std::string>& parent,
                                    const std::string& name) {
  const Status not_dir = Status::Error("指定されたパスはディレクトリではありません");
  // Each name is one folder name of the note's list: a name with a separator or ".."
  // would reach a folder outside the note.
  if (!os::is_plain_name(name) || (parent && !os::is_plain_name(*parent))) return not_dir;
  std::string target = parent ? os::join(os::join(note_folder, *parent), name) : os::join(note_folder, name);
  auto meta = os::stat_path(target);
  if (!meta.ok()) return Status::Ok();
  // stat follows links, so a link to a folder passes as a folder there; lstat sees the link itself
  // and lets it be refused.
  auto own = os::lstat_path(target);
  if (!meta->is_dir || !own.ok() || own->is_link) return not_dir;
  auto entries = os::list_dir(target);
  if (!entries.ok()) return Status::Error("ディレクトリ読み取りエラー: " + entries.status().message());
  if (!entries->empty()) {
    return Status::Error(fmt::format("フォルダ内に{}個のファイル/フォルダが残っています。空にしてから削除してください",
                                     entries->size()));
  }
  if (int err = os::rmdir_errno(target); err != 0) return Status::Error("フォルダ削除エラー: " + os::error_text(err));
  return Status::Ok();
}

}  // namespace quillmar::folders
