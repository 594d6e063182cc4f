#pragma once
// The files below a note's data folder with their sizes, for a folder that lies inside the
// given notebook folder. The walk lists folders at depths 1 to 6 (the data folder is depth
// 1), skips links, and reports what it could not list in at most five failed paths.
// Thread safety: any thread.
#include <string>

#include "quillmar/records/resource_records.h"
#include "quillmar/records/result.h"

namespace quillmar::folders {

// Errors: "不正なパスです（相対参照を含みます）" when `data_dir` holds "..";
// "パスが空です" when either path is empty or only slashes; "対象パスがノートブック配下ではありません"
// when `data_dir` is neither the notebook folder nor below it. The containment test is on
// the texts with trailing slashes removed, keeping letter case: on Linux two names that
// differ in case are two folders. A data folder that cannot be read gives an empty result.
Result<records::ScanDataDirDeepResult> scan_data_dir_deep(const std::string& data_dir, const std::string& notebook);

}  // namespace quillmar::folders
