/*
 * Turns encrypted note files into rows ready for insertion, without touching the database itself.
 * The notebook folder is resolved once, then a thread pool checks, decrypts and parses the files,
 * leaving one outcome per path. Afterwards the calling thread splits the outcomes into rows and
 * errors, both in input order, and logs the errors. A file that cannot be decoded becomes an error
 * entry and does not stop the others.
 */
#include "quillmar/notes/write_encrypted.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/notes/note_meta.h"
#include "quillmar/notes/write_preview.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/record.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"
#include "quillmar/records/value_helpers.h"

namespace quillmar::notes {

// hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread. The
// local static is built once, on first use, even if several threads arrive together.
ParallelPool& data_parallel_pool() {
  static ParallelPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {

// The reading of the fixed positions of "YYYY-MM-DDTHH:MM:SS.mmm", separators unchecked,
// as UTC; none when a field is not a number.
std::optional<std::int64_t> fixed_position_ms(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  auto field = [&](std::size_t at, std::size_t n) { return records::parse_signed_decimal(s.substr(at, n)); };
  auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Milliseconds need at least 23 characters and a dot at position 19, otherwise they count as 0.
  // With a day number of 1, a time of 00:00:01.250 gives (86400 + 1) * 1000 + 250 = 86401250.
  std::int64_t millis = s.size() > 22 && s[19] == '.' ? field(20, 3).value_or(0) : 0;
  std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return secs * 1000 + millis;
}

// A parser message may quote a decrypted string value; only its kind is kept, so that no
// note text reaches the reply or the log.
std::string without_quoted_strings(const std::string& message) {
  constexpr std::string_view kMarker = "string \"";
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t at = message.find(kMarker, i);
    if (at == std::string::npos) {
      out.append(message, i, std::string::npos);
      break;
    }
    out.append(message, i, at - i);
    out += "string";
    // A backslash skips two characters, so an escaped quote does not end the value: string "a\"b"
    // at 3 becomes string at 3. With no closing quote, j can pass the end; the clamp below then
    // drops the remainder.
    std::size_t j = at + kMarker.size();
    while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
    i = std::min(j + 1, message.size());
  }
  return out;
}

// Exactly one member is set; read_encrypted_note_files dereferences the error whenever the row is
// absent.
struct FileOutcome {
  std::optional<records::NoteRow> row;
  std::optional<records::BulkInsertError> error;
};

FileOutcome failed(const std::string& path, const char* kind, std::string message) {
  return {std::nullopt, records::BulkInsertError{path, kind, std::move(message)}};
}

FileOutcome decode_encrypted_note_file(const std::string& path, const std::string& notebook, crypto::ByteView key) {
  if (notebook.empty()) return failed(path, "read", "read error: the notebook folder cannot be resolved");
  auto canonical = os::canonicalize(path);
  if (!canonical.ok()) return failed(path, "read", "read error: " + canonical.status().message());
  // The containment check uses the canonical path, and the read below opens that same path, so a
  // link or ".." segment is judged by where it leads. The notebook folder itself is refused too.
  if (*canonical == notebook || !os::is_within(notebook, *canonical)) {
    return failed(path, "read", "read error: the file lies outside the notebook folder");
  }
  auto text = os::read_file(*canonical);
  if (!text.ok()) return failed(path, "read", "read error: " + text.status().message());
  if (!records::is_valid_utf8(*text)) return failed(path, "read", "read error: stream did not contain valid UTF-8");
  auto blob = crypto::parse_encrypted_blob_json(*text);
  if (!blob.ok()) return failed(path, "blob_parse", "parse blob json error: " + blob.status().message());
  auto plain = crypto::decrypt_blob(*blob, key);
  if (!plain.ok()) return failed(path, "decrypt", "decrypt error: " + plain.status().message());
  std::string_view plaintext = crypto::as_text(plain->view());
  if (auto fault = records::find_utf8_fault(plaintext)) {
    return failed(path, "utf8", "utf-8 decode error: " + records::describe_utf8_fault(*fault));
  }
  auto data = json::read_text<records::EncryptedNoteData>(plaintext);
  if (!data.ok()) {
    return failed(path, "plaintext_parse",
                  "parse plaintext json error: " + without_quoted_strings(data.status().message()));
  }
  records::NoteRow row = encrypted_note_row(std::move(*data));
  // Derived here, on the workers, rather than in the insert loop under the writer lock;
  // it is the same text the insert would derive from the content.
  row.preview = html_to_preview(row.content);
  return {std::move(row), std::nullopt};
}

}  // namespace

// Tries strict RFC 3339 first, then the fixed positions, and finally falls back to the current
// time, so an unreadable date never rejects a note.
std::int64_t note_time_ms(std::string_view text) {
  auto strict = parse_rfc3339_to_ms(text);
  if (strict.ok()) return *strict;
  if (auto fixed = fixed_position_ms(text)) return *fixed;
  return unix_millis_from_nanos(os::clock().wall_nanos());
}

// Fields not assigned here keep NoteRow's defaults. Absent tags become an empty JSON array.
records::NoteRow encrypted_note_row(records::EncryptedNoteData data) {
  records::NoteRow row;
  row.id = std::move(data.id);
  row.title = std::move(data.title);
  row.content = std::move(data.content);
  row.tags = write_json_string_array(data.tags.value_or(std::vector<std::string>{}));
  row.theme = data.theme ? std::move(*data.theme) : std::string("default");
  row.is_pinned = data.is_pinned.value_or(false);
  row.created_at = note_time_ms(data.created_at);
  row.updated_at = note_time_ms(data.updated_at);
  return row;
}

DecodedNoteFiles read_encrypted_note_files(const std::vector<std::string>& paths, const std::string& notebook_path,
                                           crypto::ByteView key, ParallelPool& pool) {
  auto notebook = os::canonicalize(notebook_path);
  // An unresolvable notebook leaves root empty, which decode_encrypted_note_file reports as a read
  // error for every path.
  const std::string root = notebook.ok() ? *notebook : std::string();
  // Sized up front so that each index writes its own slot: the vector never reallocates during the
  // run, and the workers need no lock.
  std::vector<FileOutcome> outcomes(paths.size());
  pool.for_each_index(paths.size(),
                      [&](std::size_t i) { outcomes[i] = decode_encrypted_note_file(paths[i], root, key); });
  DecodedNoteFiles out;
  out.rows.reserve(paths.size());
  for (auto& o : outcomes) {
    if (o.row) {
      out.rows.push_back(std::move(*o.row));
    } else {
      out.errors.push_back(std::move(*o.error));
    }
  }
  for (const auto& e : out.errors) {
    std::fprintf(stderr, "[notes_db_bulk_insert_encrypted_notes] skip: %s [%s]: %s\n", e.path.c_str(), e.kind.c_str(),
                 e.message.c_str());
  }
  return out;
}

}  // namespace quillmar::notes
