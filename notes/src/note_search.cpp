#include "quillmar/notes/note_search.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>

#include "quillmar/db/read_snapshot.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/notes/note_queries.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::notes {
namespace {

// Below this many rowids one statement is as quick as the hand-offs.
constexpr std::uint64_t kMinSplitRows = 2048;
constexpr std::size_t kChunksPerReader = 16;

// The order the one statement answers in, read from its plan: a table scan answers by
// rowid, a scan of a partial index of live notes in that index's order. None for any other
// plan, which the split then leaves to the statement.
enum class Order { kRowid, kCreated, kUpdated };

std::optional<Order> plan_order(db::Connection& c, const std::string& pattern) {
  auto st = c.prepare("EXPLAIN QUERY PLAN " + std::string(kNoteSearchSelect));
  if (!st.ok() || !st->bind_text(1, pattern).ok()) return std::nullopt;
  std::optional<Order> order;
  for (int rows = 0;; ++rows) {
    auto row = st->step();
    if (!row.ok()) return std::nullopt;
    if (!*row) return rows == 1 ? order : std::nullopt;
    auto detail = st->text(3);
    if (!detail.ok()) return std::nullopt;
    if (*detail == "SCAN notes")
      order = Order::kRowid;
    else if (*detail == "SCAN notes USING INDEX idx_notes_active_created")
      order = Order::kCreated;
    else if (*detail == "SCAN notes USING INDEX idx_notes_active_updated")
      order = Order::kUpdated;
  }
}

struct Hit {
  std::string id;
  std::int64_t rowid = 0;
  std::int64_t key = 0;  // created_at or updated_at, for the index orders
};

// The search over one rowid range, with what the merge needs.
std::string chunk_sql() {
  constexpr std::string_view kHead = "SELECT id";
  return "SELECT id, rowid, created_at, updated_at" + std::string(kNoteSearchSelect.substr(kHead.size())) +
         " AND rowid BETWEEN ?2 AND ?3";
}

struct SplitScan {
  std::string pattern;
  Order order = Order::kRowid;
  std::optional<db::ReadSnapshot> snapshot;  // none: the file had no snapshot to give
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::vector<std::vector<Hit>> hits;  // per range
  std::vector<char> failed;            // per range
  std::atomic<std::size_t> next{0};
  Mutex mu;
  std::condition_variable cv;
  std::size_t done GUARDED_BY(mu) = 0;
};

Status scan_range(db::Statement& st, SplitScan& s, std::size_t i) {
  QM_TRY(st.reset());
  QM_TRY(st.bind_text(1, s.pattern));
  QM_TRY(st.bind_int64(2, s.ranges[i].first));
  QM_TRY(st.bind_int64(3, s.ranges[i].second));
  auto read_hit = [order = s.order](const db::Statement& row) -> Result<Hit> {
    Hit h;
    QM_ASSIGN_OR_RETURN(h.id, row.text(0));
    QM_ASSIGN_OR_RETURN(h.rowid, row.int64(1));
    if (order != Order::kRowid) {
      // The merge compares integers only; any other value leaves the order to the statement.
      QM_ASSIGN_OR_RETURN(h.key, row.int64(order == Order::kCreated ? 2 : 3));
    }
    return h;
  };
  QM_ASSIGN_OR_RETURN(s.hits[i], db::collect_rows<Hit>(st, read_hit));
  return Status::Ok();
}

// Claims ranges until none is left; every claimed range is finished and counted.
void run_ranges(SplitScan& s, db::Connection& c) {
  auto st = c.prepare(chunk_sql());
  for (;;) {
    const std::size_t i = s.next.fetch_add(1);
    if (i >= s.ranges.size()) return;
    if (!st.ok() || !scan_range(*st, s, i).ok()) s.failed[i] = 1;
    MutexLock l(s.mu);
    if (++s.done == s.ranges.size()) s.cv.notify_all();
  }
}

std::vector<std::string> merged(SplitScan& s) {
  std::vector<Hit> all;
  for (auto& part : s.hits) std::move(part.begin(), part.end(), std::back_inserter(all));
  if (s.order == Order::kRowid) {
    std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) { return a.rowid < b.rowid; });
  } else {
    // Both indexes order by their time, newest first, then by id, greatest first.
    std::sort(all.begin(), all.end(),
              [](const Hit& a, const Hit& b) { return a.key != b.key ? a.key > b.key : a.id > b.id; });
  }
  std::vector<std::string> ids;
  ids.reserve(all.size());
  for (auto& h : all) ids.push_back(std::move(h.id));
  return ids;
}

// Begins the caller's read transaction and sets up the ranges; none when the split does
// not apply (the transaction is then closed again).
std::shared_ptr<SplitScan> start_split(db::Connection& c, const std::string& pattern, std::size_t readers) {
  if (c.in_transaction()) return nullptr;
  auto order = plan_order(c, pattern);
  if (!order || !c.exec("BEGIN").ok()) return nullptr;
  auto fail = [&c]() -> std::shared_ptr<SplitScan> {
    (void)c.exec("ROLLBACK");
    return nullptr;
  };
  std::int64_t lo = 0, hi = -1;
  {
    auto range = c.prepare("SELECT min(rowid), max(rowid) FROM notes");
    if (!range.ok()) return fail();
    auto row = range->step();
    if (!row.ok() || !*row || range->column_is_null(0)) return fail();
    auto first = range->int64(0), last = range->int64(1);
    if (!first.ok() || !last.ok()) return fail();
    lo = *first;
    hi = *last;
  }
  // Unsigned: rowids may lie anywhere in the 64-bit range.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
  if (hi < lo || span < kMinSplitRows) return fail();
  auto s = std::make_shared<SplitScan>();
  if (auto snapshot = db::ReadSnapshot::take(c); snapshot.ok()) s->snapshot = std::move(*snapshot);
  s->pattern = pattern;
  s->order = *order;
  const std::size_t n = readers * kChunksPerReader;
  const std::uint64_t step = span / n, extra = span % n;
  std::uint64_t from = static_cast<std::uint64_t>(lo);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t len = step + (i < extra ? 1 : 0);
    s->ranges.emplace_back(static_cast<std::int64_t>(from), static_cast<std::int64_t>(from + len - 1));
    from += len;
  }
  s->hits.resize(n);
  s->failed.assign(n, 0);
  return s;
}

}  // namespace

Result<std::vector<std::string>> search_note_ids(db::Connection& c, const std::string& pattern,
                                                 const ScanHelpers& helpers) {
  std::shared_ptr<SplitScan> s;
  if (helpers.count > 0) s = start_split(c, pattern, helpers.count + 1);
  if (!s) return query_note_ids_like(c, pattern);
  for (std::size_t k = 0; k < helpers.count; ++k) {
    // A helper that starts late finds every range claimed and lets its reader go at once.
    helpers.spawn([s, lend = helpers.lend] {
      if (s->next.load() >= s->ranges.size()) return;
      lend([&](db::Connection& h) {
        if (h.in_transaction()) return;
        if (!(s->snapshot ? s->snapshot->begin_on(h) : db::ReadSnapshot::begin_like_no_snapshot(h)).ok()) return;
        run_ranges(*s, h);
        (void)h.exec("ROLLBACK");
      });
    });
  }
  run_ranges(*s, c);
  {
    MutexLock l(s->mu);
    s->cv.wait(l.native(), [&]() REQUIRES(s->mu) { return s->done == s->ranges.size(); });
  }
  (void)c.exec("ROLLBACK");
  if (std::any_of(s->failed.begin(), s->failed.end(), [](char f) { return f != 0; })) {
    return query_note_ids_like(c, pattern);
  }
  return merged(*s);
}

}  // namespace quillmar::notes
