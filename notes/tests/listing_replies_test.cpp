// The listing and search replies on a generated notebook, for every query shape: each reply
// must equal the one the plain single-connection path gives (the record list with per-note
// thumbnail lookups, one LIKE statement on one reader), and the digests recorded from that
// path before the listing and search were reworked.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>

#include "note_generator.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/notes/commands.h"
#include "quillmar/notes/note_queries.h"
#include "quillmar/notes/note_search.h"
#include "quillmar/platform/files.h"
#include "sqlite_floor.h"

namespace quillmar::notes {
namespace {

constexpr int kNotes = 3000;  // three shard folders, and enough rows for the split scan

std::string digest(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%zu:%016llx", text.size(), static_cast<unsigned long long>(h));
  return buf;
}

struct GeneratedNotebook : db::testing::TestNotebook {
  GeneratedNotebook() : TestNotebook(register_note_query_commands) {
    auto rows = bench::generate_notes(kNotes);
    auto st = db::with_write_connection(pool(), path, std::nullopt, [&](db::Connection& c) -> Result<int> {
      std::string e = bench::insert_rows_plain(c.raw(), rows);
      if (!e.empty()) return Status::Error(e);
      return 0;
    });
    if (!st.ok()) throw std::runtime_error(st.status().message());
    // Trashed notes, and runs of equal times so that the id decides the order.
    exec("UPDATE notes SET trashed_at = 1 WHERE rowid % 17 = 0");
    exec("UPDATE notes SET created_at = 1700000000000, updated_at = 1700000000001 WHERE rowid % 41 = 3");
    // Note folders: with an image among other files, without images, one shard with none
    // and one shard folder missing altogether.
    for (int i = 0; i < 1000; i += 7) {
      char id[16];
      std::snprintf(id, sizeof id, "n%06d", i);
      const std::string images = path + "/shard_0001/" + id + "/resources/images";
      if (!os::create_dirs(images).ok()) throw std::runtime_error("mkdir");
      if (i % 3 != 0 && !os::write_new_file(images + "/notes.txt", "x").ok()) throw std::runtime_error("write");
      if (i % 2 == 0 && !os::write_new_file(images + "/pic" + std::to_string(i) + ".PNG", "x").ok()) {
        throw std::runtime_error("write");
      }
    }
    if (!os::create_dirs(path + "/shard_0002").ok()) throw std::runtime_error("mkdir");
  }

  template <class F>
  std::string on_reader(F fn) {
    auto r = db::with_read_connection(pool(), path, std::nullopt, fn);
    return r.ok() ? *r : "err:" + r.status().message();
  }
};

std::string id_list(int from, int to, int step) {
  std::string s = "[";
  for (int i = from; i < to; i += step) {
    char id[16];
    std::snprintf(id, sizeof id, "\"n%06d\"", i % kNotes);
    s += (s.size() > 1 ? "," : "") + std::string(id);
  }
  return s + ",\"missing\"]";
}

std::vector<std::string> id_list(const std::string& json_ids) {
  std::vector<std::string> out;
  for (const auto& v : Json::parse(json_ids)) out.push_back(v.get<std::string>());
  return out;
}

// One notebook for the suite: generating it is the slow part.
class ListingReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new GeneratedNotebook(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  GeneratedNotebook& nb = *shared_;

 private:
  static GeneratedNotebook* shared_;
};
GeneratedNotebook* ListingReplies::shared_ = nullptr;

TEST_F(ListingReplies, EveryShapeAnswersAsTheSingleConnectionPath) {
  const std::string some_ids = id_list(5, 400, 9), many_ids = id_list(0, 2 * kNotes, 2);
  struct Case {
    std::string args;
    AllMetaQuery q;
    bool thumbnails;
    const char* before;
  } cases[] = {
      {"", {}, true, "2042504:61e14719793dbff2"},
      {R"("deriveThumbnails":false)", {}, false, "2041035:181449a568091c40"},
      {R"("orderBy":"created")",
       {std::nullopt, std::nullopt, "created", std::nullopt},
       true,
       "2042504:d0247df7deae6aa0"},
      {R"("orderBy":"updated","limit":100,"offset":250)",
       {100, 250, "updated", std::nullopt},
       true,
       "72150:9d50864f044cc085"},
      {R"("orderBy":"created","limit":7)", {7, std::nullopt, "created", std::nullopt}, true, "5012:7b3b450a5a3cf9a9"},
      {R"("limit":10,"offset":100000)", {10, 100000, std::nullopt, std::nullopt}, true, "2:9b8a3e00c63ea86f"},
      {R"("ids":)" + some_ids,
       {std::nullopt, std::nullopt, std::nullopt, id_list(some_ids)},
       true,
       "29576:49a724998efc17bd"},
      {R"("ids":)" + many_ids,
       {std::nullopt, std::nullopt, std::nullopt, id_list(many_ids)},
       true,
       "1021712:b0ac2a4d464872cf"},
  };
  for (const auto& c : cases) {
    const std::string reply = nb.call("notes_db_load_all_meta", nb.args(c.args));
    const std::string plain = nb.on_reader([&](db::Connection& conn) -> Result<std::string> {
      QM_ASSIGN_OR_RETURN(auto list, query_all_meta(conn, c.q));
      if (c.thumbnails) {
        for (auto& m : list) derive_missing_thumbnail(m, nb.path);
      }
      return json::to_text(list);
    });
    EXPECT_EQ(reply, plain) << c.args;
    EXPECT_EQ(digest(reply), c.before) << c.args;
  }
  EXPECT_NE(nb.call("notes_db_load_all_meta", nb.args()).find("\"resources/images/pic"), std::string::npos);
}

// A long listing reads its rows on one thread and writes them on another: a row that
// cannot be read, early or late, still fails the whole call with that row's error.
TEST_F(ListingReplies, ARowThatCannotBeReadFailsTheLongListingWithItsError) {
  for (const char* rowid : {"2999", "1500", "3"}) {
    // A byte that is no UTF-8 after the title, taken off again for the other tests.
    nb.exec(std::string("UPDATE notes SET title = CAST(CAST(title AS BLOB) || x'ff' AS TEXT) WHERE rowid = ") + rowid);
    EXPECT_EQ(nb.call("notes_db_load_all_meta", nb.args()).rfind("err:Conversion error from type Text at index: 1", 0),
              0u)
        << rowid;
    nb.exec(std::string("UPDATE notes SET title = CAST(substr(CAST(title AS BLOB), 1, length(CAST(title AS BLOB)) - 1) "
                        "AS TEXT) WHERE rowid = ") +
            rowid);
  }
}

TEST_F(ListingReplies, SearchAnswersAsOneStatementOnOneReader) {
  struct Case {
    const char* keyword;
    const char* before;
  } cases[] = {
      {"%the%", "28241:6d1f436946216ee7"}, {"%zyxquillmarabsent%", "2:9b8a3e00c63ea86f"},
      {"%", "28241:6d1f436946216ee7"},     {"%GARDEN%", "18981:20b6f5e1564279c0"},
      {"%<img%", "9261:795eb393849c40bf"}, {"%caf\u00e9%", "12331:e89c12eaa83b806f"},
      {"%a\\_b%", "181:2d46f77febc252b1"}, {"", "2:9b8a3e00c63ea86f"},
      {"_%", "28241:6d1f436946216ee7"},
  };
  for (const auto& c : cases) {
    const std::string reply =
        nb.call("notes_db_search_note_ids", nb.args("\"keyword\":" + json::dump(Json(c.keyword))));
    const std::string plain = nb.on_reader([&](db::Connection& conn) -> Result<std::string> {
      QM_ASSIGN_OR_RETURN(auto ids, query_note_ids_like(conn, c.keyword));
      return json::to_text(ids);
    });
    EXPECT_EQ(reply, plain) << c.keyword;
    EXPECT_EQ(digest(reply), c.before) << c.keyword;
  }
  // The split itself. A helper run inline takes every range on the spare reader, at the
  // caller's snapshot; with no spare reader the caller takes them all; on the pool the two
  // share them.
  struct Split {
    const char* name;
    bool inline_helper;
    bool spare;
    int lent;  // -1: either
  } splits[] = {{"inline", true, true, 1}, {"no spare reader", true, false, 0}, {"pool", false, true, -1}};
  for (const auto& sp : splits) {
    // Shared with the helper's job, which on the pool may still run after the search has
    // answered (it then finds every range claimed).
    auto lent = std::make_shared<std::atomic<int>>(0);
    ScanHelpers helpers;
    helpers.count = 1;
    // The helper's end, waited for before the next case so that no job outlives the notebook.
    auto ended = std::make_shared<std::promise<void>>();
    bool spawned = false;
    helpers.spawn = [&](std::function<void()> job) {
      spawned = true;
      if (sp.inline_helper) {
        job();
        ended->set_value();
      } else {
        nb.runtime.spawn_blocking([job = std::move(job), ended] {
          job();
          ended->set_value();
        });
      }
    };
    helpers.lend = [&sp, this, lent](const std::function<void(db::Connection&)>& use) {
      return sp.spare && db::with_spare_reader(nb.pool(), nb.path, [&](db::Connection& c) {
               // Counted only when the helper read the table there.
               int before = 0, after = 0, high = 0;
               sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &before, &high, 0);
               use(c);
               sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &after, &high, 0);
               if (after - before > 100) ++*lent;
             });
    };
    const std::string split = nb.on_reader([&](db::Connection& conn) -> Result<std::string> {
      QM_ASSIGN_OR_RETURN(auto ids, search_note_ids(conn, "%the%", helpers));
      return json::to_text(ids);
    });
    if (spawned) ended->get_future().wait();
    EXPECT_EQ(digest(split), "28241:6d1f436946216ee7") << sp.name;
    if (sp.lent >= 0) {
      EXPECT_EQ(lent->load(), sp.lent) << sp.name;
    }
  }
  // A row that cannot be read fails the search with the error the one statement gives.
  nb.exec("UPDATE notes SET id = X'00ff' WHERE rowid = 2500");
  EXPECT_EQ(nb.call("notes_db_search_note_ids", nb.args(R"("keyword":"%the%")")),
            "err:Invalid column type Blob at index: 0, name: id");
  nb.exec("UPDATE notes SET id = 'n002499' WHERE rowid = 2500");
}

}  // namespace
}  // namespace quillmar::notes
