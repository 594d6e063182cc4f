/*
 * Ties each verification of a staging folder to the write count it started from, so that a later
 * write makes it void.
 */
#include "quillmar/preserve/staging_marks.h"

#include "quillmar/preserve/session_registry.h"

namespace quillmar::preserve {

bool mark_staging_written(const std::string& session_id) {
  return with_preserve_session(session_id, [](PreserveSession& s) {
    ++s.staging_write_count;
    s.verified_write_count.reset();
  });
}

// The caller reads start_count before verifying. If it was 4 and a write made it 5 meanwhile, the
// result is refused and nothing is recorded.
Status mark_staging_verified(const std::string& session_id, std::uint64_t start_count) {
  bool current = false;
  const bool found = with_preserve_session(session_id, [&](PreserveSession& s) {
    current = s.staging_write_count == start_count;
    if (current) s.verified_write_count = start_count;
  });
  if (!found) return Status::Error(kSessionNotFound);
  if (!current) return Status::Error(kWrittenDuringVerify);
  return Status::Ok();
}

}  // namespace quillmar::preserve
