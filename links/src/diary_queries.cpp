/*
 * Runs the three diary reads on a connection the caller already holds. Each function prepares its
 * SQL, binds any parameters and lets `db::collect_rows` turn the rows into records. The two
 * calendar reads share one column reader, so their SELECT lists must begin with the same ten
 * columns in the same order.
 */
#include "quillmar/links/diary_queries.h"

#include "quillmar/db/row_mappers.h"

namespace quillmar::links {
namespace {

constexpr const char* kMetaSql =
    "SELECT id, created_at, scheduled_at, preview, member_folio_ids, label_ids, diary_pinned_at, thumbnail_src, "
    "thumbnail_resource_id, updated_at FROM notes WHERE trashed_at IS NULL";
// `?1` appears twice but is bound once. The second condition catches a note whose trashing did not
// move `updated_at`: with a start of 100, a note updated at 50 and trashed at 120 is returned.
constexpr const char* kMetaSinceSql =
    "SELECT id, created_at, scheduled_at, preview, member_folio_ids, label_ids, diary_pinned_at, thumbnail_src, "
    "thumbnail_resource_id, updated_at, trashed_at FROM notes WHERE updated_at >= ?1 OR (trashed_at IS NOT NULL AND "
    "trashed_at >= ?1)";
// The outer parentheses apply the trash filter to both alternatives. A NULL `scheduled_at` makes
// LIKE yield NULL, so such a note can match only by its creation time.
constexpr const char* kDayIdsSql =
    "SELECT id FROM notes WHERE trashed_at IS NULL AND ((created_at >= ?1 AND created_at <= ?2) OR scheduled_at LIKE "
    "?3)";

// Columns 0..9, shared by both calendar rows.
template <class Row>
Status read_meta_columns(const db::Statement& st, Row& row) {
  // Positions count from 0 and follow the SELECT lists; moving a column there means changing its
  // number here. The first column that fails to read ends the function.
  QM_ASSIGN_OR_RETURN(row.id, st.text(0));
  QM_ASSIGN_OR_RETURN(row.created_at, st.int64(1));
  QM_ASSIGN_OR_RETURN(row.scheduled_at, st.optional_text(2));
  QM_ASSIGN_OR_RETURN(row.preview, st.text(3));
  QM_ASSIGN_OR_RETURN(row.member_folio_ids, st.optional_text(4));
  QM_ASSIGN_OR_RETURN(row.label_ids, st.optional_text(5));
  QM_ASSIGN_OR_RETURN(row.diary_pinned_at, st.optional_text(6));
  QM_ASSIGN_OR_RETURN(row.thumbnail_src, st.optional_text(7));
  QM_ASSIGN_OR_RETURN(row.thumbnail_resource_id, st.optional_text(8));
  QM_ASSIGN_OR_RETURN(row.updated_at, st.int64(9));
  return Status::Ok();
}

}  // namespace

Result<std::vector<DiaryCalendarMetaRow>> query_diary_calendar_meta(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(kMetaSql));
  return db::collect_rows<DiaryCalendarMetaRow>(st, [](const db::Statement& s) -> Result<DiaryCalendarMetaRow> {
    DiaryCalendarMetaRow row;
    QM_TRY(read_meta_columns(s, row));
    return row;
  });
}

Result<std::vector<DiaryCalendarMetaSinceRow>> query_diary_calendar_meta_since(db::Connection& c,
                                                                               std::int64_t since_ts) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(kMetaSinceSql));
  QM_TRY(st.bind_int64(1, since_ts));
  return db::collect_rows<DiaryCalendarMetaSinceRow>(st,
                                                     [](const db::Statement& s) -> Result<DiaryCalendarMetaSinceRow> {
                                                       DiaryCalendarMetaSinceRow row;
                                                       QM_TRY(read_meta_columns(s, row));
                                                       // Position 10 is the one column this query adds
                                                       // after the shared ten.
                                                       QM_ASSIGN_OR_RETURN(row.trashed_at, s.optional_int64(10));
                                                       return row;
                                                     });
}

Result<std::vector<std::string>> query_diary_day_ids(db::Connection& c, const std::string& target_date,
                                                     std::int64_t day_start_ms, std::int64_t day_end_ms) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(kDayIdsSql));
  // Parameters count from 1, unlike columns. If the start is later than the end, the range matches
  // nothing and only the schedule match remains.
  QM_TRY(st.bind_int64(1, day_start_ms));
  QM_TRY(st.bind_int64(2, day_end_ms));
  // A prefix match; the date is not escaped, so its "%" and "_" stay wildcards.
  QM_TRY(st.bind_text(3, target_date + "%"));
  return db::collect_rows<std::string>(st, &db::map_first_text);
}

}  // namespace quillmar::links
