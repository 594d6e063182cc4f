#pragma once
// The heartbeat file ".pvheartbeat" of a staging folder (layout: records/heartbeat.md).
// It is written to ".pvheartbeat.tmp", fsynced, renamed over the old file and the folder
// fsynced. Writes into one folder are serialized, so two writers never share the temp
// file, and a write never replaces the file of the same session with an older beat (a
// lower `seq`): a beat built before a phase change but written after it cannot bring the
// old phase back. Fault points "preserve.heartbeat.before_rename" and
// "preserve.heartbeat.rename" (an armed errno fails the rename as it would).
// Thread safety: any thread.
#include <optional>
#include <string>

#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::preserve {

inline constexpr const char* kHeartbeatName = ".pvheartbeat";
inline constexpr const char* kHeartbeatTempName = ".pvheartbeat.tmp";

// Ok, or "heartbeat_write_failed: <os text>" (a missing folder creates nothing; a failed
// rename leaves the temp file).
Status write_heartbeat_file(const std::string& staging_dir, const records::HeartbeatFile& file);

// The heartbeat of a folder, or none: a missing or unreadable file, text that does not
// read as a heartbeat (a missing or repeated key, a wrong type or range) and a `v` other
// than 1 all read as none.
std::optional<records::HeartbeatFile> read_heartbeat_file(const std::string& staging_dir);

}  // namespace quillmar::preserve
