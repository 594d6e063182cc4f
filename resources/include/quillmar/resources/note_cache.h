#pragma once
// The note content cache files (".content_cache" plain, ".content_cache.enc" encrypted)
// that the interface writes beside a note and reads back in bulk. The text is the
// interface's own: this side only writes it as given and takes `content` out of it.
// Thread safety: free functions; files are not locked (the caller keeps one writer per
// path).
#include <optional>
#include <string>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/resource_records.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/command.h"

namespace quillmar::resources {

// Writes `text` to the cache file at `path`, in place. Answers "created" (a new file, with
// the sync-ignore mark where the volume takes it), "exists" (create_only and the file was
// there: untouched) or "written" (an existing file truncated and rewritten; its marks are
// left as they are). Errors: "note_cache_invalid_path", "note_cache_invalid_name",
// "note_cache_folder_missing" (nothing touched), "note_cache_write_failed: <io error>".
// A link in the cache file's place is not written through.
Result<std::string> note_cache_write_file(const std::string& path, const std::string& text, bool create_only);

// One record per path, in order: with `key` the files are read as sealed blobs under it,
// without as plain JSON; any failure for a file gives content null. `error` stays null.
std::vector<records::NoteCacheReadResult> read_note_cache_files(const std::vector<std::string>& paths,
                                                                const std::optional<crypto::SecretBytes>& key);

// `batch_read_note_cache` (synchronous) and `note_cache_write`.
void register_note_cache_commands(shell::CommandTable& table);

}  // namespace quillmar::resources
