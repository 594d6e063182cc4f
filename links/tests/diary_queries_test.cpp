// The diary calendar reads on a real keyed notes.db.
#include "quillmar/links/diary_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "notes_db_file.h"
#include "quillmar/records/record.h"

namespace quillmar::links {
namespace {

using testing::Note;
using testing::NotesDbFile;
using ::testing::UnorderedElementsAreArray;

// Keeps the order and any duplicates, so an id returned twice would fail the unordered match.
std::vector<std::string> ids_of(const std::vector<DiaryCalendarMetaSinceRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// Goes from an empty table to a lone trashed note and then to a live one, so the empty list is
// checked both with no rows and with a row that has to be filtered out.
TEST(DiaryCalendarMeta, ListsLiveNotesOnlyWithEveryColumnInRecordOrder) {
  NotesDbFile f;
  auto empty = query_diary_calendar_meta(f.db());
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(json::to_text(*empty), "[]");

  f.add({.id = "gone", .created_at = 1, .updated_at = 2, .trashed_at = 3});
  auto only_trashed = query_diary_calendar_meta(f.db());
  ASSERT_TRUE(only_trashed.ok());
  EXPECT_TRUE(only_trashed->empty());

  f.add({.id = "n1", .created_at = 10, .updated_at = 20, .preview = "p"});
  // member_folio_ids holds JSON as plain text. It must come out as a string with escaped quotes,
  // not as a nested array.
  f.exec(
      "UPDATE notes SET member_folio_ids = '[\"f1\"]', label_ids = 'l', diary_pinned_at = 'd', thumbnail_src = 's', "
      "thumbnail_resource_id = 'r', scheduled_at = '2024-05-01' WHERE id = 'n1'");
  auto rows = query_diary_calendar_meta(f.db());
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // Comparing the whole text also fixes the order of the keys, which a comparison of parsed
  // objects would not notice.
  EXPECT_EQ(
      json::to_text(*rows),
      R"([{"id":"n1","created_at":10,"scheduled_at":"2024-05-01","preview":"p","member_folio_ids":"[\"f1\"]",)"
      R"("label_ids":"l","diary_pinned_at":"d","thumbnail_src":"s","thumbnail_resource_id":"r","updated_at":20}])");

  // Sets all the optional columns back to NULL. Their keys must stay in the output with the value
  // null. The update touches the trashed note as well, which still must not appear.
  f.exec(
      "UPDATE notes SET member_folio_ids = NULL, label_ids = NULL, diary_pinned_at = NULL, thumbnail_src = NULL, "
      "thumbnail_resource_id = NULL, scheduled_at = NULL");
  rows = query_diary_calendar_meta(f.db());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(json::to_text(*rows),
            R"([{"id":"n1","created_at":10,"scheduled_at":null,"preview":"p","member_folio_ids":null,"label_ids":null,)"
            R"("diary_pinned_at":null,"thumbnail_src":null,"thumbnail_resource_id":null,"updated_at":20}])");
}

TEST(DiaryCalendarMeta, AColumnOutsideItsStorageClassFailsTheWholeList) {
  // One way to damage row b, with the exact error that both calendar queries must give for it.
  struct Case {
    const char* name;
    const char* damage;
    const char* error;
  };
  // The index in the messages is the column's position in the query, counted from 0, so preview is
  // 3 and updated_at is 9. In 61FF62 the byte FF can't start a sequence; in 32E282 the text ends
  // after two bytes of a three-byte sequence.
  const Case cases[] = {
      {"null preview", "UPDATE notes SET preview = NULL WHERE id = 'b'",
       "Invalid column type Null at index: 3, name: preview"},
      {"real created_at", "UPDATE notes SET created_at = 1.5 WHERE id = 'b'",
       "Invalid column type Real at index: 1, name: created_at"},
      {"text updated_at", "UPDATE notes SET updated_at = 'soon' WHERE id = 'b'",
       "Invalid column type Text at index: 9, name: updated_at"},
      {"integer in a text column", "UPDATE notes SET label_ids = 7 WHERE id = 'b'",
       "Invalid column type Integer at index: 5, name: label_ids"},
      {"blob in a text column", "UPDATE notes SET thumbnail_src = X'00' WHERE id = 'b'",
       "Invalid column type Blob at index: 7, name: thumbnail_src"},
      {"invalid utf-8", "UPDATE notes SET preview = CAST(X'61FF62' AS TEXT) WHERE id = 'b'",
       "Conversion error from type Text at index: 3, invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8", "UPDATE notes SET scheduled_at = CAST(X'32E282' AS TEXT) WHERE id = 'b'",
       "Conversion error from type Text at index: 2, incomplete utf-8 byte sequence from index 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotesDbFile f;
    // A notes table without the constraints and affinities of the real one, so that a value of
    // any class can be stored where the query expects another (as in a damaged file).
    f.exec(
        "DROP TABLE notes; CREATE TABLE notes(id TEXT PRIMARY KEY, title TEXT, preview TEXT, created_at INTEGER, "
        "updated_at INTEGER, scheduled_at TEXT, member_folio_ids TEXT, label_ids, diary_pinned_at TEXT, "
        "thumbnail_src TEXT, thumbnail_resource_id TEXT, trashed_at INTEGER)");
    // Row a stays intact, so a query that skipped bad rows or returned the good ones would be
    // caught.
    f.add({.id = "a", .created_at = 1, .updated_at = 1});
    f.add({.id = "b", .created_at = 2, .updated_at = 2});
    // label_ids has no declared type in this table, so the integer 7 is kept as an integer; TEXT
    // affinity would have stored it as '7'. The values 1.5 and 'soon' keep their class even under
    // INTEGER affinity, as neither converts to an integer without loss.
    f.exec(c.damage);
    auto rows = query_diary_calendar_meta(f.db());
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.status().message(), c.error);
    // A start of 0 selects both rows, so the damaged one is read here too. The same text is
    // expected because the shared columns sit at the same positions in both queries.
    auto since = query_diary_calendar_meta_since(f.db(), 0);
    ASSERT_FALSE(since.ok());
    EXPECT_EQ(since.status().message(), c.error);
  }
}

TEST(DiaryCalendarMetaSince, SelectsChangedAndNewlyTrashedNotes) {
  NotesDbFile f;
  const std::int64_t since = 1000;
  // Exactly at the limit of 1000, which counts as changed.
  f.add({.id = "updated_at_since", .created_at = 1, .updated_at = since});
  // Trashed at 995, before the limit, but its update at 1005 is enough.
  f.add({.id = "trashed_before_updated_after", .created_at = 1, .updated_at = since + 5, .trashed_at = since - 5});
  // The reverse case: updated at 995 but trashed at exactly 1000, so only the trash time selects
  // it.
  f.add({.id = "trashed_after_updated_before", .created_at = 1, .updated_at = since - 5, .trashed_at = since});
  f.add({.id = "live_unchanged", .created_at = 1, .updated_at = since - 1});
  // Updated at 991 and trashed at 992, so neither time reaches the limit.
  f.add({.id = "trashed_long_ago", .created_at = 1, .updated_at = since - 9, .trashed_at = since - 8});
  // Restored from the trash: trashed_at is cleared, so only its updated_at counts.
  f.add({.id = "restored_old", .created_at = 1, .updated_at = since - 2});
  f.add({.id = "restored_new", .created_at = 1, .updated_at = since + 2});

  auto rows = query_diary_calendar_meta_since(f.db(), since);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_THAT(ids_of(*rows), UnorderedElementsAreArray({"updated_at_since", "trashed_before_updated_after",
                                                        "trashed_after_updated_before", "restored_new"}));
  // The order of the rows isn't fixed, so the ones of interest are found by id.
  for (const auto& r : *rows) {
    if (r.id == "trashed_after_updated_before") {
      EXPECT_EQ(r.trashed_at, since);
      EXPECT_EQ(json::to_text(r),
                R"({"id":"trashed_after_updated_before","created_at":1,"scheduled_at":null,"preview":"",)"
                R"("member_folio_ids":null,"label_ids":null,"diary_pinned_at":null,"thumbnail_src":null,)"
                R"("thumbnail_resource_id":null,"updated_at":995,"trashed_at":1000})");
    }
    // A live note carries trashed_at as null, so the key is present for live and trashed notes
    // alike.
    if (r.id == "updated_at_since") {
      EXPECT_TRUE(json::to_text(r).ends_with(R"("updated_at":1000,"trashed_at":null})")) << json::to_text(r);
    }
  }

  // With the smallest possible limit all seven notes qualify, trashed ones included, which also
  // shows that the extreme value passes through the binding intact.
  auto extreme = query_diary_calendar_meta_since(f.db(), INT64_MIN);
  ASSERT_TRUE(extreme.ok());
  EXPECT_EQ(extreme->size(), 7u);
}

// The creation times sit on and just outside the bounds 100 and 200, and the notes created at 5
// can match only through their schedule.
TEST(DiaryDayIds, MatchesTheClosedCreationIntervalOrTheScheduledDatePrefix) {
  NotesDbFile f;
  f.add({.id = "at_start", .created_at = 100, .updated_at = 1});
  f.add({.id = "at_end", .created_at = 200, .updated_at = 1});
  f.add({.id = "before", .created_at = 99, .updated_at = 1});
  f.add({.id = "after", .created_at = 201, .updated_at = 1});
  f.add({.id = "scheduled", .created_at = 5, .updated_at = 1, .scheduled_at = "2024-05-01T09:00"});
  f.add({.id = "scheduled_other_day", .created_at = 5, .updated_at = 1, .scheduled_at = "2024-05-02"});
  f.add({.id = "both", .created_at = 150, .updated_at = 1, .scheduled_at = "2024-05-01"});
  f.add({.id = "empty_schedule", .created_at = 5, .updated_at = 1, .scheduled_at = ""});
  f.add({.id = "lower_case", .created_at = 5, .updated_at = 1, .scheduled_at = "day-x"});
  // Would match by creation time and by date, so only its being trashed keeps it out of the
  // results.
  f.add({.id = "trashed", .created_at = 150, .updated_at = 1, .trashed_at = 2, .scheduled_at = "2024-05-01"});

  // The bounds and the date are separate ways to match. A note that meets both, such as "both",
  // must still be listed once.
  struct Case {
    const char* name;
    std::string date;
    std::int64_t start, end;
    std::vector<std::string> ids;
  };
  // A start above the end makes an empty interval, so the cases with 1000 and 0 test the date
  // alone. The date acts as a LIKE prefix: "2024-05-01" also finds "2024-05-01T09:00", and an
  // empty date finds any schedule that isn't NULL, even an empty one. Wildcards in the date stay
  // active, so "2024-05-0%" reaches May 2 as well.
  const Case cases[] = {
      {"bounds included", "2024-05-01", 100, 200, {"at_start", "at_end", "scheduled", "both"}},
      {"reversed bounds: only the date", "2024-05-01", 200, 100, {"scheduled", "both"}},
      {"empty date matches any schedule",
       "",
       1000,
       0,
       {"scheduled", "scheduled_other_day", "both", "empty_schedule", "lower_case"}},
      {"underscore is a wildcard", "2024_05_01", 1000, 0, {"scheduled", "both"}},
      {"percent is a wildcard", "2024-05-0%", 1000, 0, {"scheduled", "scheduled_other_day", "both"}},
      {"ascii letters in either case", "DAY-X", 1000, 0, {"lower_case"}},
      {"quotes are data", "' OR 1=1 --", 1000, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = query_diary_day_ids(f.db(), c.date, c.start, c.end);
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    EXPECT_THAT(*ids, UnorderedElementsAreArray(c.ids));
  }
}

// The interface works out the bounds of the user's local day; the back end must answer
// that day and nothing else, whatever zone the process itself runs in.
TEST(DiaryDayIds, AnswersTheCallersLocalDayWhateverTheProcessZone) {
  NotesDbFile f;
  // Creation times are milliseconds since the Unix epoch in UTC; the offsets below are added in
  // the same unit.
  const std::int64_t may1_utc = 1714521600000;  // 2024-05-01T00:00:00Z
  const std::int64_t hour = 3600000;
  f.add({.id = "utc_0030", .created_at = may1_utc + hour / 2, .updated_at = 1});              // 09:30 May 1 in Tokyo
  f.add({.id = "utc_prev_1600", .created_at = may1_utc - 8 * hour, .updated_at = 1});         // 01:00 May 1 in Tokyo
  f.add({.id = "utc_2330", .created_at = may1_utc + 23 * hour + hour / 2, .updated_at = 1});  // 08:30 May 2 in Tokyo

  struct Day {
    const char* name;
    std::int64_t start, end;
    std::vector<std::string> ids;
  };
  // The interval includes its end, so a day stops one millisecond before the next one starts.
  // Tokyo is nine hours ahead of UTC, so its May 1 runs from 15:00 UTC on April 30 to just before
  // 15:00 UTC on May 1. That takes in utc_prev_1600 and leaves out utc_2330.
  const Day days[] = {
      {"May 1 in UTC", may1_utc, may1_utc + 24 * hour - 1, {"utc_0030", "utc_2330"}},
      {"May 1 in Tokyo", may1_utc - 9 * hour, may1_utc + 15 * hour - 1, {"utc_0030", "utc_prev_1600"}},
  };
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv; after
  // that the pointer is only tested for null.
  const std::string saved_tz = saved ? saved : "";
  // In POSIX zone strings the sign is reversed: JST-9 lies nine hours east of UTC, and EST5EDT
  // five hours west with summer time rules.
  for (const char* zone : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value, which a bare setenv does not guarantee for
    // every time function.
    tzset();
    for (const Day& d : days) {
      SCOPED_TRACE(std::string(zone) + ": " + d.name);
      // These notes have no schedule, so the date can't match and the result depends on the
      // interval alone.
      auto ids = query_diary_day_ids(f.db(), "2099-01-01", d.start, d.end);
      ASSERT_TRUE(ids.ok()) << ids.status().message();
      EXPECT_THAT(*ids, UnorderedElementsAreArray(d.ids));
    }
  }
  // TZ belongs to the whole process, so it is put back for the tests that run later. A variable
  // that was unset before is removed, since an empty TZ is not the same as none.
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quillmar::links
