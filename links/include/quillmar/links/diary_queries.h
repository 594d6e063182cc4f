#pragma once
// The diary calendar's reads of a notebook's notes table. The caller supplies day bounds
// and date text already worked out for the user's local day; nothing here knows a
// calendar or a time zone, so answers do not depend on the process's zone. Each call
// prepares its one statement afresh; rows come in the engine's order, every match in one
// list, or an error and no list.
// Errors: SQLite's message unchanged, or a row that breaks the column mapping
// ("Invalid column type ...", "Conversion error from type Text ...").
// Thread safety: on a connection held by the calling thread; never writes.
#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/folio_records.h"
#include "quillmar/records/result.h"

namespace quillmar::links {

using records::DiaryCalendarMetaRow;
using records::DiaryCalendarMetaSinceRow;

// Every live note (no `trashed_at`).
Result<std::vector<DiaryCalendarMetaRow>> query_diary_calendar_meta(db::Connection& c);

// Notes updated at or after `since_ts`, trashed or not, and notes moved to the trash at
// or after it.
Result<std::vector<DiaryCalendarMetaSinceRow>> query_diary_calendar_meta_since(db::Connection& c,
                                                                               std::int64_t since_ts);

// Ids of the live notes created within [day_start_ms, day_end_ms] (both included) or
// whose `scheduled_at` starts with `target_date`. The date is a LIKE prefix as given:
// "%" and "_" inside it act as wildcards and ASCII letters match in either case.
Result<std::vector<std::string>> query_diary_day_ids(db::Connection& c, const std::string& target_date,
                                                     std::int64_t day_start_ms, std::int64_t day_end_ms);

}  // namespace quillmar::links
