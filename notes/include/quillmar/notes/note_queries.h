#pragma once
// The read-only statements over a notebook's `notes` table. Each runs on the connection it
// is lent (a reader of the pool entry or a preservation lease's held connection), prepares
// its statements afresh, binds every value and answers its value or the SQL layer's
// display text of the first error; no partial list is ever returned.
// Thread safety: one call per connection at a time (the pool's slots guarantee it).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/note_rows.h"
#include "quillmar/records/result.h"

namespace quillmar::notes {

inline constexpr std::size_t kIdChunkSize = 900;

struct AllMetaQuery {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> order_by;  // "created" selects the creation-time order
  std::optional<std::vector<std::string>> ids;
};

// One select per run of at most `chunk` ids (only the count shapes each text).
std::vector<std::string> build_id_chunk_selects(std::size_t id_count, std::size_t chunk);

Result<std::vector<records::NoteMeta>> query_all_meta(db::Connection& c, const AllMetaQuery& q);
// The same rows written straight into the JSON array text of the records, thumbnails
// derived on the way when a notebook folder is given. No record list is built, so a large
// notebook costs its reply text and little more.
Result<std::string> query_all_meta_text(db::Connection& c, const AllMetaQuery& q,
                                        const std::optional<std::string>& thumbnails_from);
Result<std::optional<records::NoteMeta>> query_note_meta(db::Connection& c, const std::string& note_id);
Result<std::optional<std::string>> query_note_content(db::Connection& c, const std::string& note_id);
Result<std::optional<std::string>> query_note_tags(db::Connection& c, const std::string& note_id);
Result<std::optional<std::int64_t>> query_note_updated_at(db::Connection& c, const std::string& note_id);
Result<std::optional<records::NoteContentRev>> query_note_content_rev(db::Connection& c, const std::string& note_id);
Result<std::int64_t> count_live_notes(db::Connection& c);
Result<std::int64_t> count_live_notes_in_shard(db::Connection& c, std::int64_t shard_num);
Result<std::int64_t> count_live_notes_without_encrypted_resources(db::Connection& c);
Result<std::vector<records::NoteMeta>> query_trashed_meta(db::Connection& c);
Result<std::vector<std::string>> query_trashed_note_ids(db::Connection& c);
// The search statement: `pattern` is a LIKE pattern with "\" as its escape character,
// bound as received.
inline constexpr std::string_view kNoteSearchSelect =
    "SELECT id FROM notes WHERE trashed_at IS NULL AND content LIKE ?1 ESCAPE '\\'";
Result<std::vector<std::string>> query_note_ids_like(db::Connection& c, const std::string& pattern);
Result<std::vector<records::NoteContentRow>> query_all_contents(db::Connection& c);
Result<std::vector<records::NoteContentShardRow>> query_null_thumbnail_contents(db::Connection& c);
Result<std::vector<records::NoteFolioMembershipRow>> query_notes_with_any_folio_id(
    db::Connection& c, const std::vector<std::string>& folio_ids);

// True when the name's extension (after the last ".", or the whole name without one),
// lower-cased, names an image format.
bool is_image_file_name(const std::string& name);

// Fills `thumbnail_src` from the first image in "<notebook>/shard_NNNN/<id>/resources/images"
// when the record has neither a thumbnail source nor a thumbnail resource. Never fails; a
// note id that is not a plain file name is left alone.
void derive_missing_thumbnail(records::NoteMeta& note, const std::string& notebook_path);

// The same for many records of one notebook: each shard folder is listed once, and only a
// note whose folder is there has its image folder listed.
class ThumbnailFinder final {
 public:
  explicit ThumbnailFinder(std::string notebook_path);
  void derive(records::NoteMeta& note);

 private:
  struct Shard {
    std::string dir;
    bool listed = false;             // false: the folder could not be listed
    std::vector<std::size_t> names;  // sorted hashes of the entry names
  };
  std::string notebook_path_;
  std::map<std::int64_t, Shard> shards_;
};
// The same for every record of a list.
void derive_missing_thumbnails(std::vector<records::NoteMeta>& notes, const std::string& notebook_path);

}  // namespace quillmar::notes
