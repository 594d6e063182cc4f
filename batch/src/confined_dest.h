#pragma once
// Where the batch writers put a file: the folder that holds the destination is opened below
// the folder it is confined to without following any link (platform's ConfinedDir), and the
// writers that take paths are handed the descriptor's path of the file, so that neither a
// link on the way nor one swapped in meanwhile takes a write out of that folder.
// Thread safety: free functions; a target from one thread at a time.
#include <string>
#include <string_view>

#include "quillmar/platform/confined_dir.h"
#include "quillmar/records/result.h"

namespace quillmar::batch {

// The chunk writers' texts for a temporary file they cannot make (encrypt_file_to_chunk_file's,
// and write_chunk_file_from_bytes' and the reseal's).
inline constexpr std::string_view kTmpCreateError = "tmpファイル作成エラー: ";
inline constexpr std::string_view kTmpWriteError = "tmp書き込みエラー: ";

// The folder a destination of the copy, encryption and migration jobs is confined to: the
// outermost folder above it that holds a notebook marker (".notebookinfo", ".migrating" or
// "._migration_temp", which a staging copy holds while it is filled), so that nothing below
// a notebook's root is trusted; for a destination in no notebook, the deepest folder above
// it that exists, which the caller named. Either is looked for only among the folders
// reached without a link other than the system's own (os::made_by_system): a link of the
// user's, or one planted in the tree, ends the search, so the root lies above it and the
// confined open refuses it. Empty for a path that is not absolute or has a "." or ".."
// component.
std::string confining_root(const std::string& path);

// The folder that holds `path`, opened below confining_root(path) without following a
// link (its missing folders made when `missing` says so); the errno otherwise (EXDEV for a
// path with no root).
os::SysResult<os::ConfinedDir> open_folder_of(const std::string& path, os::MissingFolders missing);
// Whether the folder `folder` exists and is reached below the root of what it holds
// without a link on the way.
bool folder_is_confined(const std::string& folder);

// `path`'s folder below `root`, opened confined (its missing folders made when `missing`
// says so), and the final name. A folder missing on the way answers IoError
// `missing_text` and the system's text, as the writer says it when it cannot make its
// temporary file there; any other refusal is IoError "dest_refused: <path>: <system
// text>" (ELOOP's for a link on the way or as the final name, EXDEV's for a path not
// below the root).
Result<os::ConfinedTarget> open_dest(const std::string& root, const std::string& path, os::MissingFolders missing,
                                     std::string_view missing_text);
// open_dest below confining_root(path).
Result<os::ConfinedTarget> open_confined_dest(const std::string& path, os::MissingFolders missing,
                                              std::string_view missing_text);

// A writer's status with the descriptor paths of `target` written as the folder of `path`,
// so that its text names the file as the caller did.
Status restated(Status status, const os::ConfinedTarget& target, const std::string& path);

}  // namespace quillmar::batch
