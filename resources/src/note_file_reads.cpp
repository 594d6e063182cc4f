#include "quillmar/resources/note_file_reads.h"

#include <optional>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {

namespace {

// One file read whole as text: its text, none when it does not exist, or the error text.
struct TextRead {
  std::optional<std::string> text;
  std::optional<std::string> error;
};

TextRead read_text_file(const std::string& path) {
  auto bytes = os::read_file(path);
  if (!bytes.ok()) {
    if (bytes.status().code() == StatusCode::kNotFound) return {};
    return {std::nullopt, bytes.status().message()};
  }
  if (!records::is_valid_utf8(*bytes)) return {std::nullopt, "stream did not contain valid UTF-8"};
  return {std::move(*bytes), std::nullopt};
}

records::EncryptedNoteReadResult open_note_file(const std::string& path, crypto::ByteView key) {
  records::EncryptedNoteReadResult item{path, std::nullopt, std::nullopt};
  TextRead read = read_text_file(path);
  if (!read.text) {
    item.error = std::move(read.error);
    return item;
  }
  auto blob = crypto::parse_encrypted_blob_json(*read.text);
  if (!blob.ok()) {
    item.error = "parse error: " + blob.status().message();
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

}  // namespace

std::vector<records::EncryptedNoteReadResult> read_encrypted_note_files(const std::vector<std::string>& paths,
                                                                        crypto::SecretBytes key) {
  const crypto::SecretBytes owned = std::move(key);
  std::vector<records::EncryptedNoteReadResult> items;
  items.reserve(paths.size());
  for (const auto& path : paths) items.push_back(open_note_file(path, owned));
  return items;
}

std::vector<records::PlainNoteReadResult> read_plain_note_files(const std::vector<std::string>& paths) {
  std::vector<records::PlainNoteReadResult> items;
  items.reserve(paths.size());
  for (const auto& path : paths) {
    TextRead read = read_text_file(path);
    items.push_back({path, std::move(read.text), std::move(read.error)});
  }
  return items;
}

}  // namespace quillmar::resources
