#pragma once
// Replacing a destination file by a finished temporary file, for writers whose temporary
// sibling may meet a refused rename (a file held open by a scanner or a sync client).
//
// `atomic_replace_file` fsyncs tmp, renames it over dest and fsyncs the folder. A refused
// rename (EACCES, EPERM, EBUSY, ETXTBSY) is retried after 50, 150 and 400 ms; any other
// failure (EXDEV among them) and a retry budget used up fall back to rewriting dest in
// place from tmp. When that copy fails, file identities and contents decide whether dest
// holds our own half-written bytes; only then is its earlier content (kept in memory when
// at most 64 MiB) written back. Every failure is one text saying what was tried and how
// dest was left; tmp is kept on every failure and gone on success.
//
// The write-back keeps other writers out with an open file description write lock
// (F_OFD_SETLK). Such locks are advisory: they stop only writers that also lock, so a
// writer that does not lock is caught afterwards by the identity and content checks, not
// kept out.
//
// Fault points for tests: "atomic_replace.tmp_sync", ".rename", ".copy_open_dest",
// ".copy_identity", ".copy_write", ".copy_sync", ".after_copy" (between the copy and the
// checks) and ".write_back".
//
// Thread safety: runs on the caller's thread (the retry waits block it); the two switches
// are per thread.

#include <cstdint>
#include <string>

#include "quillmar/records/result.h"
#include "quillmar/records/status.h"

namespace quillmar::os {

// Per-thread switches, false when a thread starts.
//  SKIP_RENAME_RETRY: a refused rename goes straight on without the waits.
//  REFUSE_UNBACKED_COPY: no in-place copy over an existing dest that could not be kept
//  in memory first.
enum class ReplaceSwitch { SKIP_RENAME_RETRY, REFUSE_UNBACKED_COPY };

// The current thread's value of a switch.
bool replace_switch(ReplaceSwitch which);

// Sets a switch on this thread for the guard's lifetime and restores the earlier value on
// every exit.
class [[nodiscard]] ScopedReplaceSwitch final {
 public:
  explicit ScopedReplaceSwitch(ReplaceSwitch which, bool value = true);
  ~ScopedReplaceSwitch();
  ScopedReplaceSwitch(const ScopedReplaceSwitch&) = delete;
  ScopedReplaceSwitch& operator=(const ScopedReplaceSwitch&) = delete;

 private:
  ReplaceSwitch which_;
  bool previous_;
};

// Largest dest kept in memory for a write-back; also bounds the comparison reads.
inline constexpr std::uint64_t kReplaceBackupLimit = 67108864;

// Moves `tmp` over `dest` (see above). Ok: tmp is gone and dest holds the new content.
// Errors (Status::Error, tmp kept unless it vanished):
//  "atomic_rename_tmp_missing: ..."            tmp vanished before a retry, dest untouched
//  "atomic_rename_tmp_sync_failed: ..."        tmp could not be flushed, dest untouched
//  "atomic_rename_copy_skipped_unbacked: ..."  REFUSE_UNBACKED_COPY stopped the copy
//  "atomic_rename_copy_incomplete: ..."        the copy failed; the text says how dest is
// A path holding a NUL byte is refused (InvalidArgument) before anything is touched.
Status atomic_replace_file(const std::string& tmp, const std::string& dest);

// The rename step shared with replacements that never copy: `rename_once` is tried, and a
// refused rename is tried again after 50, 150 and 400 ms unless SKIP_RENAME_RETRY is set,
// checking before each retry that `from` still exists. The value is 0 when a rename
// succeeded, else the last rename errno; the error is "atomic_rename_tmp_missing: ..."
// when `from` vanished before a retry.
Result<int> rename_with_retries(const std::string& from, const std::string& to,
                                int (*rename_once)(const std::string&, const std::string&));

}  // namespace quillmar::os
