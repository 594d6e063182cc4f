#pragma once
// Many note files read in one call, one answer per requested path in the request's order
// (duplicates kept, paths used as given). A file that does not exist (ENOENT, ENOTDIR)
// answers with both fields null; a file that fails in any other way answers an error text;
// no failure stops the others.
// Thread safety: free functions, run one call per blocking-pool thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/resource_records.h"

namespace quillmar::resources {

// Takes each item as soon as it is made, so that a caller can write it out while its text
// is still in the cache instead of holding every note at once.
template <class Item>
using NoteItemSink = std::function<void(Item&&)>;

// Each file holds one EncryptedBlob as JSON text, opened with `key` (moved in, wiped once
// the last file is done). Per-file errors: the read error's text ("Is a directory (os error
// 21)", "stream did not contain valid UTF-8", ...), "parse error: {reader's text}", the
// texts of decrypt_blob, "utf8 error: {where}".
std::vector<records::EncryptedNoteReadResult> read_encrypted_note_files(const std::vector<std::string>& paths,
                                                                        crypto::SecretBytes key);
// The same items handed to `sink` one at a time, in order.
void read_encrypted_note_files(const std::vector<std::string>& paths, crypto::SecretBytes key,
                               const NoteItemSink<records::EncryptedNoteReadResult>& sink);

// Starts a job on another thread; it may start late, or only after the reads are done.
using NoteReadHelper = std::function<void(std::function<void()> job)>;
// The same again, with a helper job (started through `helper`) opening files a few ahead
// of the caller's thread, which opens them too when the helper is not there: the sink
// still takes every item in order, on the caller's thread, and nothing is read after
// this returns.
void read_encrypted_note_files(const std::vector<std::string>& paths, crypto::SecretBytes key,
                               const NoteItemSink<records::EncryptedNoteReadResult>& sink,
                               const NoteReadHelper& helper);

// Plain text files; per-file errors are the read error's text.
std::vector<records::PlainNoteReadResult> read_plain_note_files(const std::vector<std::string>& paths);
void read_plain_note_files(const std::vector<std::string>& paths,
                           const NoteItemSink<records::PlainNoteReadResult>& sink);

// The answer of a batch whose blocking job failed as a whole (or that could not start): for
// every path, in order, no text and `error` as given.
template <class Item>
std::vector<Item> fail_note_reads(const std::vector<std::string>& paths, const std::string& error) {
  std::vector<Item> items;
  items.reserve(paths.size());
  for (const auto& path : paths) items.push_back(Item{path, std::nullopt, error});
  return items;
}

}  // namespace quillmar::resources
