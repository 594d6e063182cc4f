/*
 * Saves contents that could not be encrypted as a plain copy and tells the interface where they
 * went. rescue_unencrypted_file first writes a stamped, cleaned-up name into the rescue folder; if
 * that fails, a spooled buffer may still be turned into a plain file by the spool itself, while a
 * memory buffer has no second way. In either case an event is emitted, with the file name and path
 * sealed under the notebook key.
 */
#include "quillmar/drive/drive_rescue.h"

#include <chrono>
#include <cstdio>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/json.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"
#include "quillmar/shell/app_handle.h"

namespace quillmar::drive {
namespace {

using Spool = std::unique_ptr<keys::SpoolFile>;

void trim_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Counts characters, not bytes, so that a stem is never cut inside a character.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < chars; ++n) {
    // Steps over one lead byte and then its continuation bytes (10xxxxxx), so a limit of one on a
    // three-byte character gives 3.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::string safe_name(const std::string& display_name) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // name.
  std::string name = display_name.substr(display_name.find_last_of("/\\") + 1);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  name.erase(0, name.find_first_not_of(' ') == std::string::npos ? name.size() : name.find_first_not_of(' '));
  trim_trailing_dots_and_spaces(name);
  if (name.empty()) name = "file";
  std::string stem = name;
  std::string ext;
  // A suffix counts as an extension only if the dot is not first and the suffix, dot included, has
  // at most 16 bytes. `a.tar.gz` splits into `a.tar` and `.gz`; `.profile` is all stem.
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name.size() - dot <= 16) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // Only the stem is shortened, so the extension survives. The cut can expose a trailing dot or
  // space, hence the second trim.
  if (const std::size_t cut = utf8_prefix_bytes(stem, 120); cut < stem.size()) {
    stem.resize(cut);
    trim_trailing_dots_and_spaces(stem);
    if (stem.empty()) stem = "file";
    name = stem + ext;
  }
  // Checked last, on the name in its final cleaned and shortened form.
  if (records::is_device_name(name)) name = "_" + name;
  return name;
}

// Writes the contents into the new, empty file at `path`; false leaves no file behind.
bool fill_rescue_file(os::File file, const std::string& path, WriteBuffer& buffer) {
  if (auto* memory = std::get_if<MemoryBuffer>(&buffer)) {
    const bool ok = file.write_at(0, memory->data(), memory->size()) == 0 && file.sync() == 0;
    file.close();
    if (!ok) (void)os::remove_file(path);
    return ok;
  }
  // The empty file only reserved the name. It is closed so the spool can be renamed onto it; if
  // that fails, the contents are copied into it block by block.
  file.close();
  auto& spool = *std::get<Spool>(buffer);
  if (spool.materialize().ok() && spool.rename_plain(path).ok()) return true;
  auto out = os::File::open(path, os::File::Access::kWrite);
  bool ok = out.ok();
  std::vector<std::uint8_t> block(keys::SpoolFile::kBlock);
  for (std::uint64_t at = 0; ok && at < spool.len();) {
    auto n = spool.read_at(at, block.data(), block.size());
    // A read of zero bytes before the end counts as failure, otherwise the loop would never
    // advance. Short reads are fine, as `at` grows by what was read.
    ok = n.ok() && *n > 0 && out->write_at(at, block.data(), *n) == 0;
    if (ok) at += *n;
  }
  ok = ok && out->sync() == 0;
  if (out.ok()) out->close();
  if (!ok) (void)os::remove_file(path);
  return ok;
}

std::optional<std::string> rescue_copy_file(const std::string& dir, const std::string& display_name,
                                            WriteBuffer& buffer) {
  const std::string stamp = rescue_stamp(os::clock().wall_nanos());
  // Creating the file exclusively means an existing copy is not overwritten: a taken name moves on
  // to the next number, while other errors end the attempt.
  for (int n = 1; n <= 999; ++n) {
    const std::string path = os::join(dir, stamp + "_" + rescue_file_name(display_name, n));
    // The copy holds the user's plain contents outside the vault: readable by its owner only.
    auto file = os::File::create_new(path, os::File::Access::kWrite, 0600);
    if (!file.ok()) {
      if (file.error() == EEXIST) continue;
      return std::nullopt;
    }
    if (!fill_rescue_file(std::move(*file), path, buffer)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace

// Numbers below 2 give the plain name. `report.txt` with 3 becomes `report_3.txt`, and `.env` with
// 2 becomes `.env_2`.
std::string rescue_file_name(const std::string& display_name, int n) {
  const std::string name = safe_name(display_name);
  if (n < 2) return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "_" + std::to_string(n);
  return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
}

// The stamp is in UTC, and negative times count as 0. 90061 seconds after the epoch gives
// `19700102-010101`.
std::string rescue_stamp(std::int64_t wall_nanos) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{nanoseconds(wall_nanos < 0 ? 0 : wall_nanos)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02ld%02ld%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

std::string resource_encrypt_error_payload(const std::string& kind, const std::string& display_name,
                                           const std::optional<std::string>& path, const std::string& notebook_root,
                                           const crypto::SecretBytes* key) {
  Json inner = Json::object();
  inner["fileName"] = records::to_valid_utf8(display_name);
  inner["path"] = path ? Json(records::to_valid_utf8(*path)) : Json(nullptr);
  // Stays null without a key or when encryption fails; the name and path are then left out rather
  // than sent in the clear.
  Json sealed = nullptr;
  if (key != nullptr) {
    const std::string text = json::dump(inner);
    if (auto blob = crypto::encrypt_blob(crypto::as_bytes(text), key->view()); blob.ok()) {
      sealed = crypto::encrypted_blob_to_value(*blob);
    }
  }
  Json payload = Json::object();
  payload["kind"] = kind;
  payload["notebookRoot"] = records::to_valid_utf8(notebook_root);
  payload["sealed"] = std::move(sealed);
  return json::dump(payload);
}

bool rescue_unencrypted_file(DriveFileSystem& fs, const std::string& display_name, WriteBuffer& buffer) {
  // Becomes "rescued" for a copy in the rescue folder or "temp" for the spool's own file; "none"
  // means that no copy was kept.
  std::string kind = "none";
  std::optional<std::string> path;
  if (fs.rescue_dir && os::create_dirs(*fs.rescue_dir, 0700).ok()) {
    path = rescue_copy_file(*fs.rescue_dir, display_name, buffer);
    if (path) kind = "rescued";
  }
  if (!path) {
    if (auto* spool = std::get_if<Spool>(&buffer)) {
      path = (*spool)->rescue_to_plain();
      if (path) kind = "temp";
    }
  }
  const std::string payload =
      resource_encrypt_error_payload(kind, display_name, path, fs.notebook_root, fs.shared.notebook_key.get());
  // Emitted even when nothing was saved; the return value tells whether a plain copy exists.
  if (fs.app_handle != nullptr) fs.app_handle->emit_all("resource-encrypt-error", payload);
  return path.has_value();
}

}  // namespace quillmar::drive
