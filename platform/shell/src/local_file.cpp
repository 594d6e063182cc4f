/*
 * Answers a request for a local file with its bytes and a content type, or with a plain-text
 * refusal. The percent-encoded path is decoded and opened once, and the caller's check then judges
 * the location of the opened file, not the requested name. Bytes are collected only after that
 * check passes.
 */
#include "quillmar/shell/local_file.h"

#include <array>
#include <optional>
#include <utility>

#include "quillmar/platform/held_file.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/records/text.h"

namespace quillmar::shell {

namespace {

SchemeAnswer plain(int status, std::string_view text) {
  return SchemeAnswer{status, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()}};
}

}  // namespace

std::string mime_type_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTypes{{
      {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"jpe", "image/jpeg"},
      {"jfif", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},     {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},       {"ico", "image/vnd.microsoft.icon"},
      {"avif", "image/avif"},     {"heic", "image/heic"},
      {"heif", "image/heif"},     {"tif", "image/tiff"},
      {"tiff", "image/tiff"},     {"mp4", "video/mp4"},
      {"webm", "video/webm"},     {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},       {"m4a", "audio/mp4"},
      {"pdf", "application/pdf"}, {"html", "text/html"},
      {"htm", "text/html"},       {"js", "text/javascript"},
      {"css", "text/css"},        {"json", "application/json"},
      {"txt", "text/plain"},
  }};
  // Only a dot after the last slash starts an extension: "/a.b/c" has none, while "x.tar.GZ" gives
  // "gz", which is not in the table and falls back to the generic type.
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = records::ascii_lower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

SchemeAnswer answer_local_file(std::string_view encoded_path, const LocalFileCheck& allowed) {
  std::optional<std::string> file = os::percent_decode(encoded_path);
  // An empty `allowed` refuses everything; testing it here also keeps the later call from
  // throwing.
  if (!file || file->find('\0') != std::string::npos || !os::is_absolute(*file) || !allowed)
    return plain(403, "forbidden");
  // One open, links followed; the check and the read are of the file it opened, wherever
  // a link swapped in since would lead the name. Nothing there is nothing admitted.
  auto held = os::HeldFile::open(*file);
  // A failed open gets the same 403 as a refused path, so the answer does not reveal whether the
  // file exists.
  if (!held.ok()) return plain(403, "forbidden");
  auto where = held->where();
  if (!where.ok() || !allowed(*where)) return plain(403, "forbidden");
  std::vector<std::uint8_t> body;
  // The size only saves reallocations; the limit passed to `read` is what bounds the body.
  if (auto st = held->stat(); st.ok() && st->size <= kMaxLocalFileBytes) body.reserve(st->size);
  auto add = [&](std::string_view piece) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
    body.insert(body.end(), p, p + piece.size());
  };
  // A failed read drops the pieces already gathered, so a partial body is never sent.
  if (held->read(kMaxLocalFileBytes, add) != 0) return plain(404, "not found");
  // The type follows the requested name, so a link "a.png" to "b.bin" is served as image/png.
  return SchemeAnswer{200, {{"Content-Type", mime_type_for_name(*file)}}, std::move(body)};
}

}  // namespace quillmar::shell
