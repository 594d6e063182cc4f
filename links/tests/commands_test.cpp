// The seven diary and link commands through the dispatcher, on notebooks opened by the
// database engine into a real pool: replies, argument refusals, lease rules and locks.
#include "quillmar/links/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/links/command_path.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::links {
namespace {

// Shared by open_request and the separate reader in the preservation test, which must open the
// same file with the same key.
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

db::OpenNotesDbRequest open_request(const std::string& folder, bool create) {
  return {folder + "/notes.db",
          folder + "/notes.db-wal",
          folder + "/notes.db-shm",
          crypto::SecretBytes::from_text(kKey),
          create,
          nullptr};
}

// A whole application around one temporary notebook folder, with no notebook open at first.
// Declaration order matters: app is built from host, runtime and states, and dispatcher from app
// and table, so each has to come after the members it is built from.
struct Fixture {
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  shell::Runtime runtime{2, 4};
  shell::StateRegistry states;
  shell::AppHandle app{host, runtime, states, "/tmp"};
  shell::CommandTable table;
  shell::Dispatcher dispatcher{app, table};
  quillmar::testing::TempDir dir;
  std::string book = dir.str();

  Fixture() {
    // The pool has to be registered before pool() is used, which looks it up by type in states.
    states.manage(std::make_shared<db::NoteDbPool>());
    register_links_commands(table);
  }
  db::NoteDbPool& pool() { return states.get<db::NoteDbPool>(); }

  // Opens the notebook file and puts its entry into the pool under the folder path. A failed open
  // is recorded as a test failure and returns null. Passing false for create reopens a file that
  // an earlier call made.
  std::shared_ptr<db::PoolEntry> open(bool create = true) {
    auto entry = db::open_notes_db(open_request(book, create));
    EXPECT_TRUE(entry.ok()) << entry.status().message();
    if (!entry.ok()) return nullptr;
    EXPECT_TRUE(db::pool_insert_entry(pool(), book, *entry, std::nullopt).ok());
    return *entry;
  }
  // The ASSERT ends only this helper, so the calling test continues after a failed write.
  void write_sql(const std::string& sql) {
    Status st = db::with_write_connection(pool(), book, std::nullopt, [&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Puts a lease straight into the pool's lease map, replacing one already there for this
  // notebook. With held left null the lease has no connection to lend to reads.
  void set_lease(db::LeaseKind kind, db::SlotRef held = nullptr) {
    db::LeaseEntry l;
    l.kind = kind;
    l.token = db::next_lease_token();
    l.held_connection = std::move(held);
    (**pool().lease->lock())[*db::notebook_key(book)] = l;
  }

  // "ok:<json>" or "err:<text>".
  std::string call(const std::string& name, Json args) {
    // A promise can't be copied, so the callback holds it through a shared pointer, which also
    // keeps it alive if the reply comes from another thread. get() blocks until the command
    // answers, and the callback must run exactly once, since a second set_value throws.
    auto promise = std::make_shared<std::promise<std::string>>();
    shell::CommandMessage m;
    m.name = name;
    m.args = std::move(args);
    m.window = "main";
    m.respond = [promise](bool ok, const std::string& text) { promise->set_value((ok ? "ok:" : "err:") + text); };
    dispatcher.dispatch(std::move(m));
    return promise->get_future().get();
  }
  // Parses the arguments, which must be a JSON object, and adds this fixture's notebook path.
  // Tests that need a missing or odd path use the other overload.
  std::string call(const std::string& name, const char* extra_args) {
    Json args = Json::parse(extra_args);
    args["notebookPath"] = book;
    return call(name, args);
  }
};

// The rows of an "ok:" reply as values in a fixed order (the commands promise none); an
// error reply as its text.
Json sorted(const std::string& reply) {
  // An error becomes a JSON string, so comparing it with an expected array fails and prints the
  // error text. The same helper is applied to the expected side, which puts both lists in one
  // order.
  if (reply.rfind("ok:[", 0) != 0) return reply;
  Json rows = Json::parse(reply.substr(3));
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  return rows;
}

// The arguments are valid for each command, so a refusal in the tests that loop over the table
// comes from the lease, the pool or a lock. The writes flag picks the expected answer when a lease
// lends a connection that can only serve reads.
struct Command {
  const char* name;
  const char* args;  // besides notebookPath
  bool writes;
};
const Command kCommands[] = {
    {"notes_db_load_diary_calendar_meta", "{}", false},
    {"notes_db_load_diary_calendar_meta_since", R"({"sinceTs":0})", false},
    {"notes_db_load_diary_day_ids", R"({"targetDate":"2024-05-01","dayStartMs":0,"dayEndMs":10})", false},
    {"notes_db_get_backlinks", R"({"targetId":"t"})", false},
    {"notes_db_export_note_links", "{}", false},
    {"notes_db_upsert_note_links", R"({"sourceId":"s","targetIds":["t"]})", true},
    {"notes_db_import_note_links", R"({"rows":[["s","t"]]})", true},
};

TEST(LinkCommands, RepliesOnAnOpenKeyedNotebook) {
  Fixture f;
  f.open();
  // Two live notes and one trashed note. 'gone' is given no preview, which shows up as an empty
  // string in the later replies.
  f.write_sql(
      "INSERT INTO notes(id, title, preview, created_at, updated_at, scheduled_at) VALUES"
      "('a','A','pa',100,500,'2024-05-01'),('b','B','pb',200,600,NULL);"
      "INSERT INTO notes(id, created_at, updated_at, trashed_at) VALUES('gone',150,150,700)");

  EXPECT_EQ(f.call("notes_db_export_note_links", "{}"), "ok:[]");
  // The list holds the source itself and a duplicate, so only the link from a to b is stored.
  EXPECT_EQ(f.call("notes_db_upsert_note_links", R"({"sourceId":"a","targetIds":["b","a","b"]})"), "ok:null");
  // An import row may be an object with named fields or an array of two strings. Unlike the
  // replacement above, the import keeps the link from b to itself.
  EXPECT_EQ(f.call("notes_db_import_note_links", R"({"rows":[{"source_id":"b","target_id":"b"},["gone","b"]]})"),
            "ok:null");
  // The link from 'gone' to b exists as well, but its source note is trashed and so it is not
  // listed.
  EXPECT_EQ(f.call("notes_db_get_backlinks", R"({"targetId":"b"})"),
            R"(ok:[{"id":"a","title":"A","preview":"pa"},{"id":"b","title":"B","preview":"pb"}])");
  // An empty list clears the links of source a only; the link from b to itself belongs to source b
  // and remains.
  EXPECT_EQ(f.call("notes_db_upsert_note_links", R"({"sourceId":"a","targetIds":[]})"), "ok:null");
  EXPECT_EQ(f.call("notes_db_get_backlinks", R"({"targetId":"b"})"), R"(ok:[{"id":"b","title":"B","preview":"pb"}])");

  // With both bounds at 200, note b matches through its creation time, as the interval includes
  // its ends, and note a through its scheduled date.
  EXPECT_EQ(
      sorted(f.call("notes_db_load_diary_day_ids", R"({"targetDate":"2024-05-01","dayStartMs":200,"dayEndMs":200})")),
      sorted(R"(ok:["a","b"])"));
  // Note b was updated exactly at 600 and counts. 'gone' was updated at 150 but trashed at 700, so
  // it counts too, while a at 500 is left out.
  EXPECT_EQ(
      sorted(f.call("notes_db_load_diary_calendar_meta_since", R"({"sinceTs":600})")),
      sorted(R"(ok:[{"id":"b","created_at":200,"scheduled_at":null,"preview":"pb","member_folio_ids":null,)"
             R"("label_ids":null,"diary_pinned_at":null,"thumbnail_src":null,"thumbnail_resource_id":null,)"
             R"("updated_at":600,"trashed_at":null},{"id":"gone","created_at":150,"scheduled_at":null,"preview":"",)"
             R"("member_folio_ids":null,"label_ids":null,"diary_pinned_at":null,"thumbnail_src":null,)"
             R"("thumbnail_resource_id":null,"updated_at":150,"trashed_at":700}])"));
  // The full list, unlike the one since a time, leaves trashed notes out.
  std::string meta = f.call("notes_db_load_diary_calendar_meta", "{}");
  EXPECT_NE(meta.find(R"({"id":"a","created_at":100,"scheduled_at":"2024-05-01","preview":"pa",)"), std::string::npos);
  EXPECT_EQ(meta.find("gone"), std::string::npos);
}

TEST(LinkCommands, ArgumentsAreRefusedBeforeAnyLock) {
  Fixture f;
  f.open();
  f.pool().pool->poison();  // any lock taken would answer the poisoned-lock text instead
  struct Case {
    const char* name;
    Json args;
    const char* expected;
  };
  const Json path = f.book;
  // Cases break one argument or leave a required one out, and the whole text is compared.
  // 9223372036854775808 is one above the largest signed 64-bit integer, so it is an invalid value
  // and not an invalid type. That case also lacks dayEndMs, yet dayStartMs is reported, because it
  // is the first argument at fault.
  const Case cases[] = {
      {"notes_db_export_note_links", Json::object(),
       "err:invalid args `notebookPath` for command `notes_db_export_note_links`: command notes_db_export_note_links "
       "missing required key notebookPath"},
      {"notes_db_load_diary_calendar_meta_since",
       {{"notebookPath", path}, {"sinceTs", 1.5}},
       "err:invalid args `sinceTs` for command `notes_db_load_diary_calendar_meta_since`: invalid type: floating point "
       "`1.5`, expected i64"},
      {"notes_db_load_diary_calendar_meta_since",
       {{"notebookPath", path}, {"sinceTs", "5"}},
       "err:invalid args `sinceTs` for command `notes_db_load_diary_calendar_meta_since`: invalid type: string "
       "\"5\", expected i64"},
      {"notes_db_load_diary_calendar_meta_since",
       {{"notebookPath", path}, {"sinceTs", nullptr}},
       "err:invalid args `sinceTs` for command `notes_db_load_diary_calendar_meta_since`: invalid type: null, "
       "expected i64"},
      {"notes_db_load_diary_day_ids",
       {{"notebookPath", path}, {"targetDate", "x"}, {"dayStartMs", 9223372036854775808u}},
       "err:invalid args `dayStartMs` for command `notes_db_load_diary_day_ids`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"notes_db_upsert_note_links",
       {{"notebookPath", path}, {"sourceId", "s"}, {"targetIds", {"a", 1}}},
       "err:invalid args `targetIds` for command `notes_db_upsert_note_links`: invalid type: integer `1`, expected a "
       "string"},
      {"notes_db_import_note_links",
       {{"notebookPath", path}, {"rows", Json::parse(R"([["s","t"],["u"]])")}},
       "err:invalid args `rows` for command `notes_db_import_note_links`: invalid length 1, expected struct "
       "NoteLinkRow with 2 elements"},
      {"notes_db_get_backlinks",
       {{"notebookPath", path}},
       "err:invalid args `targetId` for command `notes_db_get_backlinks`: command notes_db_get_backlinks missing "
       "required key targetId"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.call(c.name, c.args), c.expected) << c.name;
}

TEST(LinkCommands, LeaseAndPoolRefusalsReachTheCaller) {
  // The blocks each build a new fixture, since a poisoned lock, a lease or a closing flag would
  // otherwise carry over into the next check.
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    {
      Fixture f;  // nothing open
      EXPECT_EQ(f.call(c.name, c.args), "err:DB not open");
      f.set_lease(db::LeaseKind::kRecovery);  // consulted before the pool
      EXPECT_EQ(f.call(c.name, c.args), "err:notes_db_recovering");
    }
    {
      Fixture f;
      f.open();
      // This lease holds no connection, so reads are refused along with writes, although the
      // notebook is open in the pool.
      f.set_lease(db::LeaseKind::kPreserve);
      EXPECT_EQ(f.call(c.name, c.args), "err:notes_db_preserving");
      // The lease is still stored, but its lock can no longer be taken, so the poison text
      // replaces the lease text.
      f.pool().lease->poison();
      EXPECT_EQ(f.call(c.name, c.args), "err:poisoned lock: another task failed inside");
    }
    {
      Fixture f;
      f.open();
      // No lease is set here, so the call gets past the lease check and fails on the pool's lock.
      f.pool().pool->poison();
      EXPECT_EQ(f.call(c.name, c.args), "err:poisoned lock: another task failed inside");
    }
    {
      Fixture f;
      auto entry = f.open();
      // The entry is still in the pool; the flag alone makes the commands answer as if the
      // notebook were not open.
      entry->closing->store(true);
      EXPECT_EQ(f.call(c.name, c.args), "err:DB not open");
    }
  }
}

TEST(LinkCommands, APreservationLeaseServesReadsOnItsConnectionAndRefusesWrites) {
  Fixture f;
  auto entry = f.open();
  // This row is the marker that the export further down reads back through the lease's connection.
  f.write_sql("INSERT INTO note_links VALUES('s','old')");
  // A reader opened apart from the pool on the same file, so emptying the pool's reader slots does
  // not affect it. The file must exist by now, hence the open() above.
  auto held = db::ConnectionSlot::make(*db::open_notes_db_reader(f.book + "/notes.db", kKey));
  f.set_lease(db::LeaseKind::kPreserve, held);
  // The pool's own readers are gone: a read can only succeed on the lease's connection.
  for (auto& r : entry->readers) (void)r->lock().take();
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    std::string reply = f.call(c.name, c.args);
    if (c.writes)
      EXPECT_EQ(reply, "err:notes_db_preserving");
    else
      EXPECT_EQ(reply.substr(0, 3), "ok:") << reply;
  }
  // The marker row alone is left: a replacement would have swapped it for t, and an import would
  // have added a second row.
  EXPECT_EQ(f.call("notes_db_export_note_links", "{}"), R"(ok:[{"source_id":"s","target_id":"old"}])");
  (void)held->lock().take();
  // With the lease's slot emptied as well, reads get the lease's refusal too.
  for (const Command& c : kCommands) EXPECT_EQ(f.call(c.name, c.args), "err:notes_db_preserving") << c.name;
}

// Readers run on their own connections in WAL mode while a replacement runs on the writer:
// each export must see a source's old set or its new one, never a mixture.
TEST(LinkCommands, ReadsOverlappingAReplacementSeeAWholeSet) {
  Fixture f;
  f.open();
  // Builds 40 ids such as a0 to a39. The two prefixes give sets with no id in common, so a mixture
  // can't equal either of them.
  auto set_of = [](char prefix) {
    Json ids = Json::array();
    for (int i = 0; i < 40; ++i) ids.push_back(std::string(1, prefix) + std::to_string(i));
    return ids;
  };
  const Json a = set_of('a'), b = set_of('b');
  auto upsert = [&](const Json& targets) {
    return f.call("notes_db_upsert_note_links", {{"notebookPath", f.book}, {"sourceId", "s"}, {"targetIds", targets}});
  };
  // Stored before the writer thread starts, so even the first export has a whole set to find.
  ASSERT_EQ(upsert(a), "ok:null");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts with set b, as i is 0, and then alternates, so each replacement changes all 40
    // targets.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(upsert(i % 2 ? a : b), "ok:null");
    done = true;
  });
  int reads = 0;
  // The second condition forces at least one read even if the writer finishes before the loop
  // begins.
  while (!done || reads == 0) {
    std::string reply = f.call("notes_db_export_note_links", "{}");
    ASSERT_EQ(reply.substr(0, 3), "ok:") << reply;
    Json targets = Json::array();
    for (const Json& row : Json::parse(reply.substr(3))) targets.push_back(row["target_id"]);
    // Ids sort as text, with a10 before a2, so the expected sets have to be sorted the same way
    // before they are compared.
    std::sort(targets.begin(), targets.end());
    Json sorted_a = a, sorted_b = b;
    std::sort(sorted_a.begin(), sorted_a.end());
    std::sort(sorted_b.begin(), sorted_b.end());
    EXPECT_TRUE(targets == sorted_a || targets == sorted_b) << targets.dump();
    ++reads;
  }
  writer.join();
}

TEST(LinkCommands, AJobThatDiesInsideTheWriterPoisonsIt) {
  Fixture f;
  f.open();
  shell::CommandMessage upsert{.name = "notes_db_upsert_note_links"};
  shell::Invocation inv(f.app, upsert);
  // Runs a job directly under the write policy of the link commands, because a throw inside the
  // connection callback can't be provoked through the arguments of a command.
  Status died = db::run_on_connection(inv, kLinksWrite, f.book,
                                      [](db::Connection&) -> Status { throw std::runtime_error("disk on fire"); });
  // The exception does not reach the caller; it comes back as an error status carrying its text.
  EXPECT_EQ(died.message(), "blocking task failed: disk on fire");
  // The next write meets the lock that the failed job left poisoned, even though its own arguments
  // are valid.
  EXPECT_EQ(f.call("notes_db_upsert_note_links", R"({"sourceId":"s","targetIds":[]})"),
            "err:poisoned lock: another task failed inside");
  EXPECT_EQ(f.call("notes_db_export_note_links", "{}"), "ok:[]");  // readers are other connections
}

TEST(LinkCommands, AFutureSchemaNotebookReadsButRefusesLinkWrites) {
  Fixture f;
  f.open();
  // The version is changed while the notebook is open for writing. The pool is then emptied and
  // the file opened again, so that the second open meets the new number.
  f.write_sql("INSERT INTO note_links VALUES('s','t'); PRAGMA user_version = 19;");
  (**f.pool().pool->lock()).clear();
  f.open(false);
  for (const char* write : {R"({"sourceId":"s","targetIds":["u"]})", R"({"rows":[["x","y"]]})"}) {
    // Tells the two argument texts apart by their third character: 's' from sourceId or 'r' from
    // rows.
    std::string name = write[2] == 's' ? "notes_db_upsert_note_links" : "notes_db_import_note_links";
    EXPECT_EQ(f.call(name, write), "err:attempt to write a readonly database");
  }
  // The row written before the reopening is still the only one, so neither refused write left a
  // trace.
  EXPECT_EQ(f.call("notes_db_export_note_links", "{}"), R"(ok:[{"source_id":"s","target_id":"t"}])");
  // A link to t does exist, but its source s has no row in notes, so there is no note to list.
  EXPECT_EQ(f.call("notes_db_get_backlinks", R"({"targetId":"t"})"), "ok:[]");
}

}  // namespace
}  // namespace quillmar::links
