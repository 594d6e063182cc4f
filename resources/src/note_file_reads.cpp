#include "quillmar/resources/note_file_reads.h"

#include <optional>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {

namespace {

constexpr const char* kNotText = "stream did not contain valid UTF-8";

// A file's bytes: none when it does not exist, or the read error's text.
struct FileRead {
  std::optional<std::string> bytes;
  std::optional<std::string> error;
};

FileRead read_whole_file(const std::string& path) {
  auto bytes = os::read_file(path);
  if (bytes.ok()) return {std::move(*bytes), std::nullopt};
  if (bytes.status().code() == StatusCode::kNotFound) return {};
  return {std::nullopt, bytes.status().message()};
}

records::EncryptedNoteReadResult open_note_file(const std::string& path, crypto::ByteView key) {
  records::EncryptedNoteReadResult item{path, std::nullopt, std::nullopt};
  FileRead read = read_whole_file(path);
  if (!read.bytes) {
    item.error = std::move(read.error);
    return item;
  }
  // The JSON reader refuses any byte that is not UTF-8, so text it accepts needs no check
  // of its own; only a refused file is checked, to report a file that is not text as such.
  auto blob = crypto::parse_encrypted_blob_json(*read.bytes);
  if (!blob.ok()) {
    item.error = records::is_valid_utf8(*read.bytes) ? "parse error: " + blob.status().message() : kNotText;
    return item;
  }
  auto plain = crypto::decrypt_blob(*blob, key);
  if (!plain.ok()) {
    item.error = plain.status().message();
    return item;
  }
  const std::string_view text = crypto::as_text(plain->view());
  if (auto fault = records::find_utf8_fault(text)) {
    item.error = "utf8 error: " + records::describe_utf8_fault(*fault);
    return item;
  }
  item.plaintext = std::string(text);
  return item;
}

records::PlainNoteReadResult read_plain_note_file(const std::string& path) {
  FileRead read = read_whole_file(path);
  if (read.bytes && !records::is_valid_utf8(*read.bytes)) return {path, std::nullopt, kNotText};
  return {path, std::move(read.bytes), std::move(read.error)};
}

template <class Item>
std::vector<Item> collect(const std::vector<std::string>& paths, const auto& each) {
  std::vector<Item> items;
  items.reserve(paths.size());
  each([&items](Item&& item) { items.push_back(std::move(item)); });
  return items;
}

}  // namespace

void read_encrypted_note_files(const std::vector<std::string>& paths, crypto::SecretBytes key,
                               const NoteItemSink<records::EncryptedNoteReadResult>& sink) {
  const crypto::SecretBytes owned = std::move(key);
  for (const auto& path : paths) sink(open_note_file(path, owned));
}

std::vector<records::EncryptedNoteReadResult> read_encrypted_note_files(const std::vector<std::string>& paths,
                                                                        crypto::SecretBytes key) {
  return collect<records::EncryptedNoteReadResult>(
      paths, [&](const auto& sink) { read_encrypted_note_files(paths, std::move(key), sink); });
}

void read_plain_note_files(const std::vector<std::string>& paths,
                           const NoteItemSink<records::PlainNoteReadResult>& sink) {
  for (const auto& path : paths) sink(read_plain_note_file(path));
}

std::vector<records::PlainNoteReadResult> read_plain_note_files(const std::vector<std::string>& paths) {
  return collect<records::PlainNoteReadResult>(paths, [&](const auto& sink) { read_plain_note_files(paths, sink); });
}

}  // namespace quillmar::resources
