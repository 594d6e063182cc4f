#pragma once
// The `vault` content scheme, behind both hosts: pages load decrypted attachments from
// "/resource?res=<file>&k=<notebook id>&n=<shard_N/note folder>" (or "p=<full path>").
// handle_vault_protocol decides everything that needs no decryption: it finds the file,
// requires the notebook's key to be unlocked and the file to lie inside the notebook's
// registered root, reads the Range header and the priority, answers 400, 403 and 404
// itself and hands every accepted request to a new thread running vault_response_worker.
//
// Two process-wide maps live behind it until the process ends: where a resource was
// found (by "<k>:<res>", and by a missing requested path), and how often each note
// ("<k>|<n>") was asked for, at most 16 notes, so that a note's first two requests run at
// normal priority and the rest in background mode.
// Thread safety: any thread, several requests at once; each lock is taken alone and never
// across file-system work.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/resources/vault_response.h"
#include "quillmar/shell/scheme.h"
#include "quillmar/shell/state_registry.h"

namespace quillmar::resources {

// "+" is a blank, "%XX" a byte, any other "%" stays; the bytes are read as UTF-8 with each
// invalid sequence as U+FFFD.
std::string decode_query_value(std::string_view raw);

// "bytes=<start>-[<end>]", blanks allowed around the value and the numbers; none for a
// suffix range, several ranges, an end below the start or anything else.
std::optional<RangeSpec> parse_range_header(std::string_view value);

// Counts one request for the note `note_folder` of `notebook_id`: true (background mode)
// from its third request on, and always without a note folder.
bool vault_request_lower_priority(const std::string& notebook_id, const std::optional<std::string>& note_folder);

// Reads NotebookRootIndex, NotebookKeyIndex and MasterKeyBytesCache from `states`. Calls
// `responder` exactly once, on this thread for a refusal or later from the worker's.
void handle_vault_protocol(shell::StateRegistry& states, shell::SchemeRequest request,
                           shell::SchemeResponder responder);

// For the program's end, before its host goes: returns once every worker started so far
// has answered and let go of its responder, so that none answers through a host that is
// gone. A worker's read-ahead after its answer is not waited for.
void wait_for_vault_answers();

}  // namespace quillmar::resources
