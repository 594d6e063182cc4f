/*
 * Judges whether a database file is sound, by two routes. One turns the rows of SQLCipher's page
 * check into a verdict that tells a failure of every page from a failure of some. The other gives
 * a plain yes or no: the page check, when there is a key, and then SQLite's quick check. Snapshots
 * take the second route once their name and key format have passed.
 */
#include "quillmar/lifecycle/integrity.h"

#include <charconv>
#include <cstdio>
#include <set>

#include "quillmar/db/db_util.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/platform/files.h"

namespace quillmar::lifecycle {
namespace {

// Rows are matched against these exact texts, so a change of wording leads to an unclassified
// outcome and not to a wrong page count.
constexpr std::string_view kHmacFailed = "HMAC verification failed for page ";
constexpr std::string_view kPagePrefix = "page ";
constexpr std::string_view kInvalidSize = "has an invalid size of ";

// Accepts only a non-empty run of digits that fits 64 bits; "", "12a" and an overflowing number
// all give none.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "page <total+1> has an invalid size of <n> bytes": the partial page after the last whole
// one. SQLCipher 4.5.5 writes it so; later versions add "(expected 4096 bytes)".
bool is_short_last_page_row(std::string_view row, std::uint64_t total_pages) {
  if (!row.starts_with(kPagePrefix)) return false;
  std::string_view rest = row.substr(kPagePrefix.size());
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  auto page = parse_digits(rest.substr(0, space));
  // With three whole pages, 4 is the only page number accepted here.
  if (!page || *page != total_pages + 1) return false;
  std::string_view tail = rest.substr(space + 1);
  if (!tail.starts_with(kInvalidSize)) return false;
  return tail.ends_with(" bytes") || tail.ends_with("bytes (expected 4096 bytes)");
}

CipherIntegrityOutcome unclassified(const char* cause) {
  CipherIntegrityOutcome o;
  o.cause = cause;
  return o;
}

// The link itself is looked at, so a link that leads nowhere still counts as present.
bool absent_no_follow(const std::string& path) { return !os::lstat_path(path).ok(); }

}  // namespace

CipherIntegrityOutcome classify_cipher_integrity_rows(const std::vector<std::string>& rows, std::uint64_t file_size) {
  // Without a whole page the total would be 0, and an empty row list would read as "no page
  // failed".
  if (file_size < kCipherPageSize) return unclassified("no-full-page");
  const std::uint64_t total = file_size / kCipherPageSize;
  std::set<std::uint64_t> failed;
  for (const auto& row : rows) {
    std::string_view r = row;
    if (r.starts_with(kHmacFailed)) {
      auto n = parse_digits(r.substr(kHmacFailed.size()));
      // The count proves that every page failed only if the numbers are distinct and within 1 to
      // total, so a repeat or a stray number voids the whole reading. With a total of 3, rows for
      // pages 1, 2 and 3 give all failed; rows for 1 and 3 give some failed, with a count of 2.
      if (!n || *n < 1 || *n > total || !failed.insert(*n).second) return unclassified("unexpected-row");
      continue;
    }
    // The partial last page is tolerated but not counted, as the total covers whole pages only.
    if (!is_short_last_page_row(r, total)) return unclassified("unexpected-row");
  }
  CipherIntegrityOutcome o;
  o.total_pages = total;
  if (failed.empty()) {
    o.kind = CipherIntegrityOutcome::Kind::kNoPageFailed;
  } else if (failed.size() == total) {
    o.kind = CipherIntegrityOutcome::Kind::kAllPagesFailed;
  } else {
    o.kind = CipherIntegrityOutcome::Kind::kSomePagesFailed;
    o.failed_pages = failed.size();
  }
  return o;
}

CipherIntegrityOutcome parse_cipher_integrity(db::Connection& keyed, std::uint64_t file_size) {
  if (file_size < kCipherPageSize) return unclassified("no-full-page");
  auto st = keyed.prepare("PRAGMA cipher_integrity_check");
  if (!st.ok()) return unclassified("pragma-failed");
  auto rows = db::collect_rows<std::string>(*st, &db::map_first_text);
  if (!rows.ok()) return unclassified("pragma-failed");
  return classify_cipher_integrity_rows(*rows, file_size);
}

// Passes only if at least one row came and each row says "ok"; an empty result or a failed step is
// a no.
bool run_quick_check(db::Connection& c) {
  auto st = c.prepare("PRAGMA quick_check");
  if (!st.ok()) return false;
  bool any = false;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return false;
    if (!*row) return any;
    auto text = st->text(0);
    if (!text.ok() || *text != "ok") return false;
    any = true;
  }
}

bool keyed_integrity_check(const std::string& path, std::optional<std::string_view> key_hex) {
  const std::string shm = path + "-shm";
  const std::string wal = path + "-wal";
  const bool shm_was_absent = absent_no_follow(shm);
  const bool wal_was_absent = absent_no_follow(wal);
  // A read-only connection still creates the two companions; made here first, they carry
  // the sync client's ignore mark from their first byte.
  for (const auto* p : {&shm, &wal}) {
    if ((p == &shm ? shm_was_absent : wal_was_absent)) (void)db::write_dropbox_ignored_stream(*p);
  }

  bool result = false;
  {
    auto conn = db::Connection::open_read_only(path, /*immutable=*/false);
    if (conn.ok()) {
      // Goes on only once the connection confirms that closing it will not checkpoint, so that the
      // inspection does not move log content into the body. Otherwise the result stays false.
      auto no_ckpt = conn->set_no_checkpoint_on_close(true);
      if (no_ckpt.ok() && *no_ckpt) {
        if (key_hex) {
          if (db::apply_key(*conn, *key_hex).ok()) {
            auto st = conn->prepare("PRAGMA cipher_integrity_check");
            if (st.ok()) {
              auto row = st->step();
              if (row.ok() && !*row) {
                *st = db::Statement();
                // The page check covers the stored pages' authentication codes; the quick check
                // then looks at the database structure.
                result = run_quick_check(*conn);
              }
            }
          }
        } else {
          result = run_quick_check(*conn);
        }
      }
    }
  }

  // The block above has closed the connection by now. Only companions that were absent at the
  // start are candidates for removal.
  if (shm_was_absent) (void)os::remove_file_if_present(shm);
  if (wal_was_absent) {
    if (auto st = os::lstat_path(wal); st.ok()) {
      // An empty log holds no commits and can go; one with content may be the only place where a
      // commit is kept.
      if (st->size == 0) {
        (void)os::remove_file_if_present(wal);
      } else {
        std::fputs("[notes_db_integrity_check] inspection-created -wal is not empty; left as is\n", stderr);
      }
    }
  }
  return result;
}

Result<bool> snapshot_integrity_check(const std::string& notebook_path, const std::string& snapshot_filename,
                                      std::optional<std::string_view> key_hex) {
  if (name_leaves_folder(snapshot_filename)) return Status::Error("invalid_snapshot_filename");
  if (key_hex && !db::is_valid_key_hex(*key_hex)) return Status::Error("invalid_master_key_format");
  const std::string path = notebook_path + "/.snapshots/" + snapshot_filename;
  // A missing snapshot is an answer, false; errors are kept for a bad name or key format.
  if (!os::stat_path(path).ok()) return false;
  return keyed_integrity_check(path, key_hex);
}

}  // namespace quillmar::lifecycle
