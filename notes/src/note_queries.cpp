#include "quillmar/notes/note_queries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "quillmar/db/row_mappers.h"
#include "quillmar/db/schema.h"
#include "quillmar/notes/note_meta.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/utf8.h"

namespace quillmar::notes {
namespace {

Result<std::vector<records::NoteMeta>> collect_meta(db::Statement& st) {
  return db::collect_rows<records::NoteMeta>(st, &note_meta_from_row);
}

std::string question_marks(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

template <class T, class Map>
Result<std::optional<T>> one_row(db::Connection& c, std::string_view sql, const std::string& id, Map&& map) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
  QM_TRY(st.bind_text(1, id));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<T>();
  QM_ASSIGN_OR_RETURN(T v, map(st));
  return std::optional<T>(std::move(v));
}

Result<std::int64_t> count(db::Connection& c, std::string_view sql, std::optional<std::int64_t> param) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
  if (param) QM_TRY(st.bind_int64(1, *param));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Status::Error("Query returned no rows");
  return st.int64(0);
}

Result<std::vector<std::string>> id_list(db::Connection& c, std::string_view sql,
                                         const std::optional<std::string>& pattern = std::nullopt) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
  if (pattern) QM_TRY(st.bind_text(1, *pattern));
  return db::collect_rows<std::string>(st, &db::map_first_text);
}

}  // namespace

std::vector<std::string> build_id_chunk_selects(std::size_t id_count, std::size_t chunk) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < id_count; start += chunk) {
    std::size_t n = std::min(chunk, id_count - start);
    out.push_back(std::string(kNoteMetaSelect) + " WHERE id IN (" + question_marks(n) + ") AND trashed_at IS NULL");
  }
  return out;
}

namespace {

// The select of an all-meta query, prepared and bound; none for an empty id list, which
// matches no note.
Result<std::optional<db::Statement>> prepare_all_meta(db::Connection& c, const AllMetaQuery& q) {
  const char* order = q.order_by && *q.order_by == "created" ? "ORDER BY created_at DESC, id DESC"
                                                             : "ORDER BY updated_at DESC, id DESC";
  if (q.ids) {
    // A repeated id would come back once per chunk it lands in; each note is wanted once.
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& id : *q.ids) {
      if (seen.insert(id).second) ids.push_back(id);
    }
    if (ids.empty()) return std::optional<db::Statement>();
    std::string sql;
    if (ids.size() <= kIdChunkSize) {
      sql = std::string(kNoteMetaSelect) + " WHERE id IN (" + question_marks(ids.size()) +
            ") AND trashed_at IS NULL ORDER BY updated_at DESC, id DESC";
    } else {
      auto chunks = build_id_chunk_selects(ids.size(), kIdChunkSize);
      sql = "SELECT * FROM (";
      for (std::size_t i = 0; i < chunks.size(); ++i) sql += (i ? " UNION ALL " : "") + chunks[i];
      sql += ") ORDER BY updated_at DESC, id DESC";
    }
    QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
    for (std::size_t i = 0; i < ids.size(); ++i) QM_TRY(st.bind_text(static_cast<int>(i + 1), ids[i]));
    return std::optional<db::Statement>(std::move(st));
  }
  std::string sql = std::string(kNoteMetaSelect) + " WHERE trashed_at IS NULL " + order;
  if (!q.limit) {
    QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
    return std::optional<db::Statement>(std::move(st));
  }
  sql += " LIMIT ?1 OFFSET ?2";
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
  QM_TRY(st.bind_int64(1, *q.limit));
  QM_TRY(st.bind_int64(2, q.offset.value_or(0)));
  return std::optional<db::Statement>(std::move(st));
}

}  // namespace

Result<std::vector<records::NoteMeta>> query_all_meta(db::Connection& c, const AllMetaQuery& q) {
  QM_ASSIGN_OR_RETURN(std::optional<db::Statement> st, prepare_all_meta(c, q));
  if (!st) return std::vector<records::NoteMeta>();
  return collect_meta(*st);
}

namespace {

// Rows the query can answer at most, when that is worth knowing: the live-note count bounds
// every shape. None for short lists, or when the count fails (the select then reports).
std::optional<std::int64_t> row_bound(db::Connection& c, const AllMetaQuery& q) {
  constexpr std::int64_t kShort = 512;
  std::optional<std::int64_t> bound;
  if (q.ids) bound = static_cast<std::int64_t>(q.ids->size());
  if (q.limit) bound = std::min(bound.value_or(*q.limit), *q.limit);
  if (bound && *bound <= kShort) return std::nullopt;
  auto live = count_live_notes(c);
  if (!live.ok() || *live <= kShort) return std::nullopt;
  return std::min(bound.value_or(*live), *live);
}

// Sizes the reply once from the rows written so far, so that the text is never copied to
// a larger buffer: a copy would hold the old and the new text at once. Capacity past the
// written end is never touched, so the margin costs address space only.
class ReplyReserve final {
 public:
  explicit ReplyReserve(std::optional<std::int64_t> rows) : rows_(rows) {}
  void after_row(std::string& out, std::int64_t written) {
    if (!rows_ || written < kSample || out.size() + kSlack < out.capacity()) return;
    const double per_row = static_cast<double>(out.size()) / static_cast<double>(written);
    out.reserve(static_cast<std::size_t>(per_row * static_cast<double>(std::max(*rows_, written)) * kMargin) + kSlack);
  }

 private:
  static constexpr std::int64_t kSample = 256;
  static constexpr std::size_t kSlack = 64 * 1024;
  static constexpr double kMargin = 1.5;
  std::optional<std::int64_t> rows_;
};

// Rows read on one thread and written as text on another, a batch at a time: for a large
// notebook the reading (SQLCipher opening its pages) and the writing (the JSON text, its
// fresh pages, the thumbnails) then take about as long as the longer of the two instead of
// both together. Batches go round between a free list and a full list, and their records
// keep their string storage from round to round.
class MetaPipe final {
 public:
  static constexpr std::size_t kBatchRows = 256;
  struct Batch {
    std::vector<records::NoteMeta> rows = std::vector<records::NoteMeta>(kBatchRows);
    std::size_t used = 0;
  };

  MetaPipe() {
    for (auto& b : batches_) free_.push_back(&b);
  }

  // The reader's side: a batch to fill (none once the writer has stopped); a filled one
  // handed on; the end of the rows.
  Batch* take_free() {
    MutexLock lock(mu_);
    changed_.wait(lock.native(), [&]() REQUIRES(mu_) { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    Batch* b = free_.back();
    free_.pop_back();
    return b;
  }
  void hand(Batch* b) {
    MutexLock lock(mu_);
    full_.push_back(b);
    changed_.notify_all();
  }
  void close() {
    MutexLock lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // The writer's side: the next filled batch in order (none once the rows have ended and
  // every batch is written); a written one given back; a failure that stops the reader.
  Batch* take_full() {
    MutexLock lock(mu_);
    changed_.wait(lock.native(), [&]() REQUIRES(mu_) { return closed_ || !full_.empty(); });
    if (full_.empty()) return nullptr;
    Batch* b = full_.front();
    full_.pop_front();
    return b;
  }
  void give_back(Batch* b) {
    MutexLock lock(mu_);
    free_.push_back(b);
    changed_.notify_all();
  }
  void stop() {
    MutexLock lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::array<Batch, 4> batches_;
  Mutex mu_;
  std::condition_variable changed_;
  std::vector<Batch*> free_ GUARDED_BY(mu_);
  std::deque<Batch*> full_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Below this many rows a second thread saves less than it costs.
constexpr std::int64_t kPipelinedRows = 2048;

// The rows of `st` written into `out` (which holds the opening "["), read here and written
// on a thread of its own; none when that thread cannot be had, and the caller writes them.
std::optional<Status> write_meta_pipelined(db::Statement& st, std::string& out, ReplyReserve& reserve,
                                           std::optional<ThumbnailFinder>& finder) {
  MetaPipe pipe;
  std::exception_ptr write_failure;
  std::thread writer;
  try {
    writer = std::thread([&] {
      try {
        std::int64_t written = 0;
        while (MetaPipe::Batch* b = pipe.take_full()) {
          for (std::size_t i = 0; i < b->used; ++i) {
            records::NoteMeta& m = b->rows[i];
            if (finder) finder->derive(m);
            if (written > 0) out += ',';
            json::write(out, m);
            reserve.after_row(out, ++written);
          }
          pipe.give_back(b);
        }
      } catch (...) {
        write_failure = std::current_exception();
        pipe.stop();
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // However the reading ends (its last row, an error, a throw), the writer is told and
  // waited for before `out` is touched again.
  struct Join {
    MetaPipe& pipe;
    std::thread& writer;
    ~Join() {
      pipe.close();
      writer.join();
    }
  };
  Status status;
  {
    Join join{pipe, writer};
    bool more = true;
    while (more && status.ok()) {
      MetaPipe::Batch* b = pipe.take_free();
      if (b == nullptr) break;  // the writer failed; its failure is thrown below
      b->used = 0;
      while (b->used < MetaPipe::kBatchRows) {
        auto row = st.step();
        if (!row.ok()) {
          status = row.status();
          break;
        }
        if (!*row) {
          more = false;
          break;
        }
        status = read_note_meta(st, b->rows[b->used]);
        if (!status.ok()) break;
        ++b->used;
      }
      pipe.hand(b);
    }
  }
  if (write_failure) std::rethrow_exception(write_failure);
  return status;
}

}  // namespace

Result<std::string> query_all_meta_text(db::Connection& c, const AllMetaQuery& q,
                                        const std::optional<std::string>& thumbnails_from) {
  QM_ASSIGN_OR_RETURN(std::optional<db::Statement> st, prepare_all_meta(c, q));
  std::string out = "[";
  if (!st) return out + "]";
  const std::optional<std::int64_t> bound = row_bound(c, q);
  ReplyReserve reserve(bound);
  // A short list looks up its few notes; a long one lists each shard folder once.
  std::optional<ThumbnailFinder> finder;
  if (thumbnails_from && bound) finder.emplace(*thumbnails_from);
  if (bound && *bound >= kPipelinedRows) {
    if (auto written = write_meta_pipelined(*st, out, reserve, finder)) {
      QM_TRY(*written);
      out += ']';
      return out;
    }
  }
  records::NoteMeta m;  // reused: its strings keep their storage from row to row
  for (std::int64_t written = 0;; ++written) {
    QM_ASSIGN_OR_RETURN(bool row, st->step());
    if (!row) break;
    QM_TRY(read_note_meta(*st, m));
    if (finder)
      finder->derive(m);
    else if (thumbnails_from)
      derive_missing_thumbnail(m, *thumbnails_from);
    if (written > 0) out += ',';
    json::write(out, m);
    reserve.after_row(out, written + 1);
  }
  out += ']';
  return out;
}

Result<std::optional<records::NoteMeta>> query_note_meta(db::Connection& c, const std::string& note_id) {
  return one_row<records::NoteMeta>(c, std::string(kNoteMetaSelect) + " WHERE id = ?1", note_id,
                                    [](const db::Statement& s) { return note_meta_from_row(s); });
}

Result<std::optional<std::string>> query_note_content(db::Connection& c, const std::string& note_id) {
  return one_row<std::string>(c, "SELECT content FROM notes WHERE id = ?1", note_id,
                              [](const db::Statement& s) { return s.text(0); });
}

Result<std::optional<std::string>> query_note_tags(db::Connection& c, const std::string& note_id) {
  return one_row<std::string>(c, "SELECT tags FROM notes WHERE id = ?1", note_id,
                              [](const db::Statement& s) { return s.text(0); });
}

Result<std::optional<std::int64_t>> query_note_updated_at(db::Connection& c, const std::string& note_id) {
  return one_row<std::int64_t>(c, "SELECT updated_at FROM notes WHERE id = ?1", note_id,
                               [](const db::Statement& s) { return s.int64(0); });
}

Result<std::optional<records::NoteContentRev>> query_note_content_rev(db::Connection& c, const std::string& note_id) {
  return one_row<records::NoteContentRev>(c, "SELECT content, updated_at, trashed_at FROM notes WHERE id = ?1", note_id,
                                          [](const db::Statement& s) -> Result<records::NoteContentRev> {
                                            records::NoteContentRev r;
                                            QM_ASSIGN_OR_RETURN(r.content, s.text(0));
                                            QM_ASSIGN_OR_RETURN(r.updated_at, s.int64(1));
                                            QM_ASSIGN_OR_RETURN(std::optional<std::int64_t> trashed_at,
                                                                s.optional_int64(2));
                                            r.trashed = trashed_at.has_value();
                                            return r;
                                          });
}

Result<std::int64_t> count_live_notes(db::Connection& c) {
  return count(c, "SELECT COUNT(*) FROM notes WHERE trashed_at IS NULL", std::nullopt);
}
Result<std::int64_t> count_live_notes_in_shard(db::Connection& c, std::int64_t shard_num) {
  return count(c, "SELECT COUNT(*) FROM notes WHERE trashed_at IS NULL AND shard_num = ?1", shard_num);
}
Result<std::int64_t> count_live_notes_without_encrypted_resources(db::Connection& c) {
  return count(c, "SELECT COUNT(*) FROM notes WHERE trashed_at IS NULL AND encrypted_resources IS NULL", std::nullopt);
}

Result<std::vector<records::NoteMeta>> query_trashed_meta(db::Connection& c) {
  if (!db::notes_has_trashed_at_column(c)) return std::vector<records::NoteMeta>();
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(std::string(kNoteMetaSelect) + " WHERE trashed_at IS NOT NULL"));
  return collect_meta(st);
}

Result<std::vector<std::string>> query_trashed_note_ids(db::Connection& c) {
  return id_list(c, "SELECT id FROM notes WHERE trashed_at IS NOT NULL");
}

Result<std::vector<std::string>> query_note_ids_like(db::Connection& c, const std::string& pattern) {
  return id_list(c, kNoteSearchSelect, pattern);
}

Result<std::vector<records::NoteContentRow>> query_all_contents(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare("SELECT id, content FROM notes WHERE trashed_at IS NULL"));
  return db::collect_rows<records::NoteContentRow>(st, [](const db::Statement& s) -> Result<records::NoteContentRow> {
    records::NoteContentRow r;
    QM_ASSIGN_OR_RETURN(r.id, s.text(0));
    QM_ASSIGN_OR_RETURN(r.content, s.text(1));
    return r;
  });
}

Result<std::vector<records::NoteContentShardRow>> query_null_thumbnail_contents(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(db::Statement st,
                      c.prepare("SELECT id, content, shard_num FROM notes WHERE trashed_at IS NULL AND "
                                "thumbnail_resource_id IS NULL AND (thumbnail_src IS NULL OR thumbnail_src = '') "
                                "AND instr(content, '<img') > 0"));
  return db::collect_rows<records::NoteContentShardRow>(
      st, [](const db::Statement& s) -> Result<records::NoteContentShardRow> {
        records::NoteContentShardRow r;
        QM_ASSIGN_OR_RETURN(r.id, s.text(0));
        QM_ASSIGN_OR_RETURN(r.content, s.text(1));
        QM_ASSIGN_OR_RETURN(r.shard_num, s.int64(2));
        return r;
      });
}

Result<std::vector<records::NoteFolioMembershipRow>> query_notes_with_any_folio_id(
    db::Connection& c, const std::vector<std::string>& folio_ids) {
  QM_ASSIGN_OR_RETURN(
      db::Statement st,
      c.prepare("SELECT id, member_folio_ids, shard_num FROM notes WHERE member_folio_ids IS NOT NULL"));
  std::set<std::string> wanted(folio_ids.begin(), folio_ids.end());
  std::vector<std::string> needles;
  for (const auto& id : wanted) needles.push_back("\"" + id + "\"");
  std::vector<records::NoteFolioMembershipRow> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    records::NoteFolioMembershipRow r;
    QM_ASSIGN_OR_RETURN(r.id, st.text(0));
    QM_ASSIGN_OR_RETURN(r.member_folio_ids, st.optional_text(1));
    QM_ASSIGN_OR_RETURN(r.shard_num, st.int64(2));
    if (!r.member_folio_ids) continue;
    for (const auto& needle : needles) {
      if (r.member_folio_ids->find(needle) != std::string::npos) {
        out.push_back(std::move(r));
        break;
      }
    }
  }
}

bool is_image_file_name(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
  // The extensions are ASCII, so ASCII lower-casing decides the same as full lower-casing.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const char* kImage[] = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "heic", "heif", "avif", "tiff"};
  return std::any_of(std::begin(kImage), std::end(kImage), [&](const char* e) { return ext == e; });
}

namespace {

std::string shard_folder(const std::string& notebook_path, std::int64_t shard_num) {
  char shard[32];
  std::snprintf(shard, sizeof shard, "%04lld", static_cast<long long>(shard_num));
  return notebook_path + "/shard_" + shard;
}

// The first image in the note's image folder, in listing order.
void take_first_image(records::NoteMeta& n, const std::string& shard_dir) {
  auto names = os::list_dir(shard_dir + "/" + n.id + "/resources/images");
  if (!names.ok()) return;
  for (const auto& name : *names) {
    if (records::is_valid_utf8(name) && is_image_file_name(name)) {
      n.thumbnail_src = "resources/images/" + name;
      return;
    }
  }
}

bool wants_thumbnail(const records::NoteMeta& n) {
  // A note id that is not a plain name would leave the notebook folder.
  return !n.thumbnail_src && !n.thumbnail_resource_id && os::is_plain_name(n.id);
}

}  // namespace

void derive_missing_thumbnail(records::NoteMeta& n, const std::string& notebook_path) {
  if (wants_thumbnail(n)) take_first_image(n, shard_folder(notebook_path, n.shard_num));
}

ThumbnailFinder::ThumbnailFinder(std::string notebook_path) : notebook_path_(std::move(notebook_path)) {}

void ThumbnailFinder::derive(records::NoteMeta& n) {
  if (!wants_thumbnail(n)) return;
  auto it = shards_.find(n.shard_num);
  if (it == shards_.end()) {
    Shard s;
    s.dir = shard_folder(notebook_path_, n.shard_num);
    auto names = os::list_dir(s.dir);
    if (names.ok()) {
      for (const auto& name : *names) s.names.push_back(std::hash<std::string_view>()(name));
      std::sort(s.names.begin(), s.names.end());
    }
    // A missing shard folder holds no note folder; one that cannot be listed for another
    // reason may still be searchable, so its notes are looked up one by one.
    s.listed = names.ok() || names.status().IsNotFound();
    it = shards_.emplace(n.shard_num, std::move(s)).first;
  }
  const Shard& s = it->second;
  // Hashes can only let through a note without a folder, whose lookup then finds nothing.
  if (s.listed && !std::binary_search(s.names.begin(), s.names.end(), std::hash<std::string_view>()(n.id))) return;
  take_first_image(n, s.dir);
}

void derive_missing_thumbnails(std::vector<records::NoteMeta>& notes, const std::string& notebook_path) {
  ThumbnailFinder finder(notebook_path);
  for (auto& n : notes) finder.derive(n);
}

}  // namespace quillmar::notes
