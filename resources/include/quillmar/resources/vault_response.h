#pragma once
// The answer to one accepted `vault` request: decrypts the resource file (chunk format or
// the older JSON format) with the notebook's key and answers 200, 206 for a byte range
// (only the chunks covering it are decrypted), 416 or 500. It runs on a thread of its own
// per request, so that no decryption runs on a host's event loop. After an open range of
// a chunk file the worker opens the next range for the request that follows
// (vault_read_ahead.h).
// Thread safety: a job belongs to the one thread that runs it; workers share only the
// read-ahead store.
#include <cstdint>
#include <optional>
#include <string>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/shell/scheme.h"

namespace quillmar::resources {

// A byte range of the decrypted content; `end` inclusive, none for open to the end.
struct RangeSpec {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  bool operator==(const RangeSpec&) const = default;
};

// An open range is answered with at most this many bytes.
inline constexpr std::uint64_t kOpenRangeLimit = 4u << 20;

struct VaultResponseJob {
  std::optional<RangeSpec> range;
  std::string resource_path;      // canonical, under `root` when checked; the worker opens it once
  std::string root;               // the notebook's root folder, canonical
  os::File file;                  // what the worker opened and checked: every read goes through it
  crypto::SecretBytes key_bytes;  // wiped when the job ends, on every path
  std::string notebook_id;        // for log lines only
  shell::SchemeResponder responder;
  bool lower_priority = false;  // run in background mode
};

// Answers through the job's responder exactly once and wipes its key. It opens the
// resource once and checks that the file opened lies under the root by the descriptor's
// own path, whatever the name points at by then (403 otherwise, 404 when it cannot be
// opened); then it reads that open file alone. Errors of the decryption go to stderr with
// the path and notebook id, never to the page.
void vault_response_worker(VaultResponseJob job);

// The answer headers every vault answer ends with, and the 500 answer alone.
shell::SchemeAnswer vault_error_answer();
// The refusals: 400 "Bad Request", 403 "Forbidden" or 404 "Not Found" (the last two not to
// be stored).
shell::SchemeAnswer vault_refusal_answer(int status);

}  // namespace quillmar::resources
