/*
 * Lists the schema versions of the notebook databases directly under a vault folder by reading the
 * first 100 bytes of each file, without opening it through SQLite. An entry that fails a check is
 * skipped, and a vault that cannot be listed gives an empty result. The notebook's own name is
 * looked up only for a version that counts as future.
 */
#include "quillmar/lifecycle/header_peek.h"

#include <cstring>
#include <memory>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/schema.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/json.h"
#include "quillmar/records/utf8.h"

namespace quillmar::lifecycle {
namespace {

std::optional<std::string> notebook_name(const std::string& info_path) {
  if (!db::is_plain_file(info_path)) return std::nullopt;
  auto text = os::read_file(info_path);
  if (!text.ok()) return std::nullopt;
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  auto it = value->find("name");
  if (it == value->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::vector<records::HeaderVersionEntry> peek_header_versions(const std::string& vault_path) {
  std::vector<records::HeaderVersionEntry> out;
  auto names = os::list_dir(vault_path);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    if (name.empty() || name[0] == '.') continue;
    if (!records::is_valid_utf8(name)) continue;  // such names are skipped by every walk
    const std::string folder = vault_path + "/" + name;
    auto st = os::lstat_path(folder);
    if (!st.ok() || !st->is_dir) continue;
    if (!os::lstat_path(folder + "/.notebookinfo").ok()) continue;
    const std::string db_path = folder + "/notes.db";
    if (!db::is_plain_file(db_path)) continue;
    // SQLite's file header is 100 bytes long, so a shorter file cannot be a complete database.
    auto prefix = os::read_file_prefix(db_path, 100);
    if (!prefix.ok() || prefix->bytes.size() < 100) continue;
    const auto* header = reinterpret_cast<const unsigned char*>(prefix->bytes.data());
    // The 16 bytes include the closing zero. Encrypted bodies do not start with this text and are
    // therefore left out.
    if (std::memcmp(header, "SQLite format 3\0", 16) != 0) continue;
    // The user version is stored big-endian at offset 60: bytes 0, 0, 1, 2 give 258. Each byte is
    // widened to unsigned before its shift, so the top one cannot overflow a signed int.
    std::uint32_t raw = (std::uint32_t{header[60]} << 24) | (std::uint32_t{header[61]} << 16) |
                        (std::uint32_t{header[62]} << 8) | std::uint32_t{header[63]};
    const auto version = static_cast<std::int32_t>(raw);
    const bool future = version >= db::kFirstFutureSchemaVersion;
    out.push_back({name, version, future, future ? notebook_name(folder + "/.notebookinfo") : std::nullopt});
  }
  return out;
}

}  // namespace quillmar::lifecycle
