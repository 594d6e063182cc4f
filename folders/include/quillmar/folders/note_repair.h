#pragma once
// The repair of a plaintext notebook's older layout: a note folder whose body note.note lies
// directly in it gets a copy in its "._data" folder, where the current layout keeps it. The
// notebook holds container folders ("shard_" and digits, or four of [a-z0-9_-]), each
// holding note folders. The source file is never changed.
// Thread safety: blocking file calls; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"

namespace quillmar::folders {

bool is_container_name(std::string_view name);

// The number of bodies copied. A note folder that already has ._data/note.note (of any
// kind, a link included) is left alone; one whose copy fails is skipped. The copy is
// written to a temporary sibling, fsynced and moved without replacing, so a failed copy
// never leaves a partial note.note behind. Error: the system text when `notebook` cannot
// be listed.
Result<std::uint32_t> repair_plaintext_note_structure(const std::string& notebook);

}  // namespace quillmar::folders
