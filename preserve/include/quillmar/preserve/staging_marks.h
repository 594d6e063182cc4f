#pragma once
// The two marks a session keeps on its staging copy: the write count that every writer
// into the copy raises (which also drops a verification made before), and the count at
// which a verification passed.
// Thread safety: any thread; each call takes the registry mutex once.
#include <cstdint>
#include <string>

#include "quillmar/records/result.h"

namespace quillmar::preserve {

inline constexpr const char* kWrittenDuringVerify = "staging_verify_failed: staging-written-during-verify";

// Raises the session's staging write count and clears its verified count; false for an
// unknown session.
bool mark_staging_written(const std::string& session_id);

// Records `start_count` as verified when the write count still equals it; else
// "staging_verify_failed: staging-written-during-verify", or "session_not_found".
Status mark_staging_verified(const std::string& session_id, std::uint64_t start_count);

}  // namespace quillmar::preserve
