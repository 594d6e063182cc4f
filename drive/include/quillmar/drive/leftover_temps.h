#pragma once
// The temporary files a crashed resource write leaves beside the note's resources. A chunk
// file is written to "<file>.<16 hex>.tmp" and renamed over "<file>" once whole; a crash
// between the two leaves the temporary behind, where nothing would ever use or remove it.
// Thread safety: none needed; run before the drive shows the folder.
#include <string>
#include <string_view>

namespace quillmar::drive {

// Whether `name` is "<stem><extension>.<16 lower-case hex digits>.tmp" with a stem that is
// not empty and does not begin with a dot.
bool is_leftover_resource_temp(std::string_view name, std::string_view extension);

// Removes every such regular file directly in the note folder and in its shard folders
// (links are left alone); the number removed.
std::size_t remove_leftover_resource_temps(const std::string& note_folder, std::string_view extension);

}  // namespace quillmar::drive
