#pragma once
// Small file commands of note folders: creating folders confined to a base folder, reading
// a text file that may be missing (with retries of passing failures), and removing one
// empty resource folder.
// Thread safety: blocking file calls; any thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::folders {

// True when `dir` begins with `base` component by component (empty and "." components
// count for nothing, case matters) and has no ".." component.
bool lies_inside(std::string_view base, std::string_view dir);

// Creates each folder of `dirs` with its missing parents, in order; the first failure ends
// the call and earlier folders stay. Errors: "不正なパス（base の外）: <dir>",
// "ディレクトリ作成エラー (<dir>): <system text>".
Status create_dirs_inside(const std::string& base, const std::vector<std::string>& dirs);

// One read of a text file: the text, none when the file or a folder on its way is missing,
// Corruption "invalid_data: not utf-8" for bytes that are not UTF-8, IoError with the
// system text otherwise.
Result<std::optional<std::string>> read_text_once(const std::string& path);

// Up to four attempts; after the first three IoErrors `pause` is called with 50, 150 and
// 400 ms. A missing file or bad bytes end at once. After the fourth IoError:
// "read_optional_text_file 失敗 (<path>): <its message>".
Result<std::optional<std::string>> read_with_retries(const std::string& path,
                                                     const std::function<Result<std::optional<std::string>>()>& attempt,
                                                     const std::function<void(std::chrono::milliseconds)>& pause);

// Removes <note_folder>[/<parent>]/<name> when it is an empty folder; Ok when nothing is
// there. Errors: "指定されたパスはディレクトリではありません" (also for a link, or a
// name that is not a single component), "ディレクトリ読み取りエラー: <system text>",
// "フォルダ内に<n>個のファイル/フォルダが残っています。空にしてから削除してください",
// "フォルダ削除エラー: <system text>".
Status remove_empty_resource_folder(const std::string& note_folder, const std::optional<std::string>& parent,
                                    const std::string& name);

}  // namespace quillmar::folders
