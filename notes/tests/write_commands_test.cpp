// The note writes through the real dispatcher, on a keyed notes.db in the pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "quillmar/notes/write_notes.h"
#include "write_book.h"

namespace quillmar::notes {
namespace {

// SHA-256 of the bodies the tests store, computed outside the program (sha256sum).
std::string known_sha256(const std::string& body) {
  // Only these bodies have a known digest. A test that stores another body and checks its hash
  // needs a new entry here, computed outside the program, or the check would only compare the code
  // with itself.
  static const std::map<std::string, std::string> kDigests = {
      {"<p>stored</p>", "6c24b2b0859f05a93a5db83e21ccc77a721606765f7e17b197b873f4f7be96b4"},
      {"<p>n</p>", "8d22e855ca1da275b9c43308483f49c5499ec4b4581f01cee5a3f0cf65be19bd"},
      {"<p></p>", "fe04a9dc88d3f3be8d4f6bc63a9a80f45a4c6d8460e7551dab849457c091920a"},
      {"<p>x</p>", "31d8e07ec305ac4e2515d1f0b1c8c603b3858044eb7d97807d6d0970838cb0be"},
      {"<p>s</p>", "de18276f5c52ed4fd732a9f95a41ce7a03e983bd590b530ff5f2bced7290bed1"},
  };
  // A body that isn't listed makes at() throw std::out_of_range, so the test fails instead of
  // comparing against an empty digest.
  return kDigests.at(body);
}

using testing::WriteBook;

// Returns the bare pair "row":{...} without outer braces, so that a test can splice it into an
// argument list. The content is escaped by json::dump, but id and title go in raw and must not
// hold quotes or backslashes.
std::string row_json(const std::string& id, const std::string& content, std::int64_t updated,
                     const std::string& extra = "", const std::string& title = "T") {
  // extra lands after the fixed keys, so it has to begin with a comma. It may repeat a key already
  // written, as the upsert test does with created_at.
  return "\"row\":{\"id\":\"" + id + "\",\"title\":\"" + title + "\",\"content\":" + json::dump(Json(content)) +
         ",\"tags\":\"[]\",\"theme\":\"default\",\"is_pinned\":false,\"created_at\":1,\"updated_at\":" +
         std::to_string(updated) + extra + "}";
}

TEST(NoteWrites, FrameRefusals) {
  WriteBook nb;
  EXPECT_EQ(nb.call("notes_db_update_created_at", "\"noteId\":\"a\""),
            "err:invalid args `createdAtMs` for command `notes_db_update_created_at`: command "
            "notes_db_update_created_at missing required key createdAtMs");
  // 2.0 is refused although its value is whole: the number must be written as an integer. Only the
  // start of the message is compared, because its end differs with the kind of bad value.
  for (const char* bad : {"\"x\"", "1.5", "2.0"}) {
    EXPECT_EQ(nb.call("notes_db_update_created_at", std::string("\"noteId\":\"a\",\"createdAtMs\":") + bad)
                  .rfind("err:invalid args `createdAtMs` for command `notes_db_update_created_at`: invalid type: ", 0),
              0u)
        << bad;
  }
  // An id without a row is no error for this command: it replies null, and the count below shows
  // that no row was made.
  EXPECT_EQ(nb.call("notes_db_update_created_at", "\"noteId\":\"nobody\",\"createdAtMs\":5"), "null");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 0);
  {
    // The inner block drops the lock before the next call, whose answer depends on this same lease
    // map. Keeping the guard alive across the call could block it.
    auto leases = nb.pool().lease->lock();
    db::LeaseEntry lease;
    lease.kind = db::LeaseKind::kPreserve;
    lease.token = 9;
    (**leases)[*db::notebook_key(nb.path)] = lease;
  }
  EXPECT_EQ(nb.call("notes_db_upsert_note", row_json("a", "<p>x</p>", 2)), "err:notes_db_preserving");
  {
    // Only the kind of the existing entry changes, so the different code in the next reply comes
    // from the kind alone.
    auto leases = nb.pool().lease->lock();
    (**leases)[*db::notebook_key(nb.path)].kind = db::LeaseKind::kRecovery;
  }
  EXPECT_EQ(nb.call("notes_db_delete_note", "\"noteId\":\"a\""), "err:notes_db_recovering");
  {
    // Without clearing the map, the recovery lease would still be in place for the rest of the
    // test.
    auto leases = nb.pool().lease->lock();
    (**leases).clear();
  }
  // Still zero after a refused upsert and a refused delete: the lease stopped the upsert before it
  // stored its row.
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 0);
  // A notebook that is not open: "DB not open", unless a session holds it, whose code is
  // answered first.
  const std::string other = nb.path + "/elsewhere";
  const std::string at_other = "{\"notebookPath\":" + json::dump(Json(other)) + ",\"noteId\":\"a\",\"createdAtMs\":5}";
  // The base class call takes a whole JSON object with its own notebookPath, which is how the test
  // can name a notebook other than the one nb has open.
  EXPECT_EQ(nb.TestNotebook::call("notes_db_update_created_at", at_other), "err:DB not open");
  {
    // The lease is entered for a path that was never opened. The same arguments now get the
    // lease's code instead of "DB not open", which fixes the order of the two checks.
    auto leases = nb.pool().lease->lock();
    db::LeaseEntry lease;
    lease.kind = db::LeaseKind::kPreserve;
    (**leases)[*db::notebook_key(other)] = lease;
  }
  EXPECT_EQ(nb.TestNotebook::call("notes_db_update_created_at", at_other), "err:notes_db_preserving");
}

TEST(NoteWrites, UpsertKeepsWhatTheRowDoesNotCarry) {
  WriteBook nb;
  // Fills the optional columns with values that differ from those sent by the second upsert, so
  // that each kept or replaced column can be told apart afterwards.
  EXPECT_EQ(nb.call("notes_db_upsert_note", row_json("a", "<p>first</p>", 10,
                                                     ",\"thumbnail_src\":\"s\",\"folio_id\":\"f\",\"shard_num\":4,"
                                                     "\"noteinfo_backfilled\":2,\"is_liked\":true")),
            "null");
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='a'"), "first");
  // The rows sent here carry no trash time, so it is set by SQL. The next upsert has to leave it
  // at 77.
  nb.exec("UPDATE notes SET trashed_at = 77");
  ::testing::internal::CaptureStderr();
  // This row is older than the stored one (5 against 10), has empty content and leaves out most
  // optional keys. The upsert still goes through, because it compares no times.
  EXPECT_EQ(nb.call("notes_db_upsert_note", row_json("a", "", 5, ",\"created_at\":99,\"shard_num\":1")), "null");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[upsert_note] WARN content='' id=a\n"), std::string::npos);
  // Empty content keeps both the body and its preview, and the missing thumbnail_src keeps s. The
  // missing folio_id does clear its column, shown as "-". shard_num stays 4 and created_at stays 1
  // although the row sent other values, while updated_at does move back from 10 to 5.
  EXPECT_EQ(nb.text("SELECT content || '|' || preview || '|' || updated_at || '|' || thumbnail_src || '|' || "
                    "COALESCE(folio_id,'-') || '|' || shard_num || '|' || created_at || '|' || noteinfo_backfilled || "
                    "'|' || is_liked || '|' || trashed_at FROM notes WHERE id='a'"),
            "<p>first</p>|first|5|s|-|4|1|2|1|77");
  // The reply tells whether a row was inserted: false for the existing a, true for the new b.
  EXPECT_EQ(nb.call("notes_db_upsert_note_if_absent", row_json("a", "<p>other</p>", 1)), "false");
  EXPECT_EQ(nb.call("notes_db_upsert_note_if_absent", row_json("b", "<p>other</p>", 1)), "true");
  // The insert-if-absent path leaves the preview empty, whereas the plain upsert above derived
  // "first" from the body.
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='b'"), "");
  // A row holding nothing but an id is refused with an error, not filled up with defaults.
  EXPECT_EQ(nb.call("notes_db_upsert_note", "\"row\":{\"id\":\"c\"}").rfind("err:", 0), 0u);
}

TEST(NoteWrites, SaveAgainstBase) {
  const std::string stored = "<p>stored</p>";
  const std::string h = known_sha256(stored);
  std::string upper = h;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The base can be given as an array of time and hash, as here, or as an object with updated_at
  // and content_sha256. The cases below use both forms.
  const std::string both = "[100,\"" + h + "\"]";
  // The stored note: title T, tags ["k"], preview pv, time 100, thumbnail source s and
  // resource r, no explicit flag, live. `after` is content|title|tags|preview|updated_at|
  // thumbnail_src|thumbnail_explicit|trashed_at of note a (or of the new note).
  const std::string kept = stored + "|T|[\"k\"]|pv|100|s|-|-";
  // Cases are written with designated initializers, which must follow the order of these members.
  // A member that a case leaves out takes its default, so a new member with a default doesn't
  // disturb the existing cases.
  struct Case {
    const char* what;
    // Running SQL directly allows stored states that the command's own typed arguments would not
    // carry, such as a text in updated_at.
    std::string setup = "";  // SQL run on the stored note first
    std::string id = "a";
    std::string content = "<p>x</p>";
    std::string title = "T";
    std::string expect;
    std::string extra = "";
    // "conflict" and "err:" choose a different check at the end of the loop. Any other value is
    // put into the expected reply as it stands.
    std::string status;  // or an "err:" prefix
    bool unchanged = false;
    // Must be a body listed in known_sha256 for every case that expects "written" or "inserted",
    // since the lookup throws on anything else, the empty string included.
    std::string hash_of = "";      // the content whose hash the reply carries; "" none
    std::int64_t reply_time = -1;  // -1: no updated_at in the reply
    std::string after;
    bool warns = false;
  };
  // The stored note has time 100 and the incoming row time 500, so the time in `after` shows at
  // once whether the row was written. An unchanged save keeps 100 in the table and also replies
  // with 100, not with the 500 it was sent.
  const Case cases[] = {
      {.what = "new id inserts whatever the base",
       .id = "n",
       .content = "<p>n</p>",
       .expect = "{}",
       .status = "inserted",
       .hash_of = "<p>n</p>",
       .reply_time = 500,
       .after = "<p>n</p>|T|[]|n|500|-|-|-"},
      {.what = "new id with empty content and no base",
       .id = "n",
       .content = "",
       .expect = "[]",
       .status = "inserted",
       .hash_of = "<p></p>",
       .reply_time = 500,
       .after = "|T|[]||500|-|-|-",
       .warns = true},
      {.what = "no hash is a conflict even with the right time",
       .expect = "{\"updated_at\":100}",
       .status = "conflict",
       .after = kept},
      {.what = "null hash is a conflict", .expect = "[100,null]", .status = "conflict", .after = kept},
      {.what = "upper-case hash never matches",
       .expect = "{\"content_sha256\":\"" + upper + "\"}",
       .status = "conflict",
       .after = kept},
      {.what = "stale time is a conflict",
       .expect = "{\"updated_at\":99,\"content_sha256\":\"" + h + "\"}",
       .status = "conflict",
       .after = kept},
      {.what = "hash alone matches",
       .expect = "{\"content_sha256\":\"" + h + "\"}",
       .status = "written",
       .hash_of = "<p>x</p>",
       .reply_time = 500,
       .after = "<p>x</p>|T|[\"k\"]|x|500|s|-|-"},
      {.what = "only time, tags and preview differ: unchanged",
       .content = stored,
       .expect = both,
       .extra = ",\"tags\":\"[1]\",\"preview\":\"other\",\"thumbnail_resource_id\":\"r\"",
       .status = "written",
       .unchanged = true,
       .hash_of = stored,
       .reply_time = 100,
       .after = kept},
      {.what = "empty content and same title: unchanged, no warning",
       .content = "",
       .expect = both,
       .status = "written",
       .unchanged = true,
       .hash_of = stored,
       .reply_time = 100,
       .after = kept},
      {.what = "empty content and a new title keeps the stored content",
       .content = "",
       .title = "U",
       .expect = both,
       .status = "written",
       .hash_of = stored,
       .reply_time = 500,
       .after = stored + "|U|[\"k\"]|pv|500|s|-|-",
       .warns = true},
      {.what = "stored empty content matches an empty paragraph",
       .setup = "UPDATE notes SET content = ''",
       .content = "<p></p>",
       .expect = "[100,\"" + known_sha256("<p></p>") + "\"]",
       .status = "written",
       .unchanged = true,
       .hash_of = "<p></p>",
       .reply_time = 100,
       .after = "|T|[\"k\"]|pv|100|s|-|-"},
      {.what = "a new thumbnail source writes",
       .content = stored,
       .expect = both,
       .extra = ",\"thumbnail_src\":\"t\"",
       .status = "written",
       .hash_of = stored,
       .reply_time = 500,
       .after = stored + "|T|[\"k\"]|stored|500|t|-|-"},
      {.what = "an explicit flag over none writes",
       .content = stored,
       .expect = both,
       .extra = ",\"thumbnail_explicit\":1",
       .status = "written",
       .hash_of = stored,
       .reply_time = 500,
       .after = stored + "|T|[\"k\"]|stored|500|s|1|-"},
      {.what = "a trashed note is saved and stays trashed",
       .setup = "UPDATE notes SET trashed_at = 5",
       .expect = both,
       .status = "written",
       .hash_of = "<p>x</p>",
       .reply_time = 500,
       .after = "<p>x</p>|T|[\"k\"]|x|500|s|-|5"},
      {.what = "a stored optional text that is not UTF-8 fails and writes nothing",
       .setup = "UPDATE notes SET thumbnail_mime = CAST(X'69FF' AS TEXT)",
       .expect = both,
       .status = "err:Conversion error from type Text at index: 6, invalid utf-8 sequence of 1 bytes from index 1",
       .after = kept},
      {.what = "a stored time that is not an integer fails and writes nothing",
       .setup = "UPDATE notes SET updated_at = 'x'",
       .expect = both,
       .status = "err:Invalid column type Text",
       .after = stored + "|T|[\"k\"]|pv|x|s|-|-"},
  };
  // Every case gets its own notebook, so neither its setup SQL nor its result reaches the next
  // case.
  for (const auto& c : cases) {
    WriteBook nb;
    // The preview pv is not what the body would give, which would be "stored". A write that
    // derives the preview again is therefore visible: a new thumbnail source turns pv into stored,
    // while a title change with empty content leaves pv alone.
    nb.exec(
        "INSERT INTO notes(id, title, content, tags, preview, created_at, updated_at, thumbnail_src, "
        "thumbnail_resource_id) VALUES('a','T','" +
        stored + "','[\"k\"]','pv',1,100,'s','r')");
    // Runs after the insert and before stderr is captured, so the captured text comes from the
    // save alone.
    if (!c.setup.empty()) nb.exec(c.setup);
    ::testing::internal::CaptureStderr();
    // 500 is the incoming updated_at. The expect value is a sibling of the row in the arguments,
    // not part of it.
    std::string reply = nb.call("notes_db_save_note_if_base",
                                row_json(c.id, c.content, 500, c.extra, c.title) + ",\"expect\":" + c.expect);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Compares presence with c.warns in both directions, so an unwanted warning fails as well.
    // Empty content that ends as unchanged must stay silent, while an insert or a title change
    // with empty content warns.
    EXPECT_EQ(err.find("[save_note_if_base] WARN content='' id=" + c.id + "\n") != std::string::npos, c.warns)
        << c.what << ": " << err;
    // In SQL a NULL operand makes the whole || chain NULL, so the nullable columns are replaced by
    // "-". This runs before the reply is looked at, so refused and failed saves are also checked
    // for having left the row alone.
    EXPECT_EQ(nb.text("SELECT content||'|'||title||'|'||tags||'|'||preview||'|'||updated_at||'|'||"
                      "COALESCE(thumbnail_src,'-')||'|'||COALESCE(thumbnail_explicit,'-')||'|'||"
                      "COALESCE(trashed_at,'-') FROM notes WHERE id='" +
                      c.id + "'"),
              c.after)
        << c.what;
    // For failures only the start of the reply is compared, which lets the message carry further
    // detail. There is no result object to check, so the case ends here.
    if (c.status.rfind("err:", 0) == 0) {
      EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply;
      continue;
    }
    // A conflict carries no new time and no hash; it hands the caller the stored time, body and
    // tags instead.
    if (c.status == "conflict") {
      // The stored values come back; the stored body is left as it was.
      EXPECT_EQ(reply, "{\"status\":\"conflict\",\"unchanged\":false,\"db_updated_at\":100,\"db_content\":\"" + stored +
                           "\",\"db_tags\":\"[\\\"k\\\"]\"}")
          << c.what;
      continue;
    }
    // The reply is compared as text, so the order of its keys is part of what the test fixes.
    std::string want = "{\"status\":\"" + c.status + "\",\"updated_at\":" + std::to_string(c.reply_time) +
                       ",\"content_sha256\":\"" + known_sha256(c.hash_of) +
                       "\",\"unchanged\":" + (c.unchanged ? "true" : "false") + "}";
    EXPECT_EQ(reply, want) << c.what;
  }
  // Stored content that is not valid UTF-8 is left out of a conflict reply.
  WriteBook nb;
  // The byte ff cannot occur in UTF-8, so this body between < and > is invalid text. The stored
  // time 100 matches the base, which leaves the hash as the reason for the conflict.
  nb.exec(
      "INSERT INTO notes(id, title, content, tags, created_at, updated_at) "
      "VALUES('a','T',CAST(x'3cff3e' AS TEXT),'[]',1,100)");
  // The db_content key is missing altogether rather than null or empty, while the time and tags
  // are still reported.
  EXPECT_EQ(nb.call("notes_db_save_note_if_base", row_json("a", "<p>x</p>", 500) + ",\"expect\":" + both),
            "{\"status\":\"conflict\",\"unchanged\":false,\"db_updated_at\":100,\"db_tags\":\"[]\"}");
  // An empty body is hashed as an empty paragraph.
  EXPECT_EQ(content_sha256_hex(""), known_sha256("<p></p>"));
  EXPECT_EQ(content_sha256_hex("<p></p>"), known_sha256("<p></p>"));
  // A body with text is hashed exactly as it stands: the result equals the digest computed outside
  // the program.
  EXPECT_EQ(content_sha256_hex(stored), h);
}

// The conflict-adoption form: the existing row is required, and a resource override
// always writes (an absent element keeps that stored column).
TEST(NoteWrites, SaveAgainstBaseForAdoption) {
  WriteBook nb;
  const std::string stored = "<p>s</p>";
  nb.exec(
      "INSERT INTO notes(id, title, content, tags, created_at, updated_at, encrypted_resources, "
      "encrypted_resource_folders) VALUES('a','T','" +
      stored + "','[]',1,100,'[r]','[f]')");
  // row_json gives a bare pair, so braces are added to make it parse and the row object is then
  // taken out again.
  auto row = json::read_value<records::NoteRow>(Json::parse("{" + row_json("a", stored, 500) + "}")["row"]);
  auto missing = json::read_value<records::NoteRow>(Json::parse("{" + row_json("m", stored, 500) + "}")["row"]);
  ASSERT_TRUE(row.ok() && missing.ok());
  // This base is correct for the stored note, so neither outcome below can come from a mismatch.
  records::NoteBaseExpect base{100, known_sha256(stored)};
  // Calls the save function directly inside a write connection, because the test needs the
  // override and the required-row flag as well as the outcome's kind. The override is taken by
  // value and moved on, so each run gets its own.
  auto run = [&](const records::NoteRow& r, std::optional<ResourceOverride> o, bool require) {
    return db::with_write_connection(nb.pool(), nb.path, std::nullopt, [&](db::Connection& c) {
      return save_note_if_base_tx(c, r, base, std::move(o), require);
    });
  };
  // With the row required, an unknown id gives kMissingRow. The same save through the command
  // would insert the note, whatever its base.
  auto out = run(*missing, std::nullopt, true);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->kind, SaveIfBaseOutcome::Kind::kMissingRow);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 1);
  // Body and title equal the stored ones, which would normally count as unchanged and keep time
  // 100. The override alone forces the write.
  out = run(*row, ResourceOverride{std::string("[n]"), std::nullopt}, true);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->kind, SaveIfBaseOutcome::Kind::kWritten);
  EXPECT_FALSE(out->unchanged);
  // The first element replaced [r] by [n], the empty second one kept [f], and the time moved to
  // 500.
  EXPECT_EQ(nb.text("SELECT encrypted_resources||encrypted_resource_folders||updated_at FROM notes"), "[n][f]500");
}

// Many saves in one call: each row is judged against its own base as the single save
// judges it; the tag lists and links go with the rows that are written, and nothing of a
// refused or unchanged row is touched.
TEST(NoteWrites, SavesOfManyRowsInOneTransaction) {
  WriteBook nb;
  const std::string s = "<p>s</p>";
  // Three identical notes, so that the different results come only from the saves. The fourth id,
  // c, is left out to be inserted.
  for (const char* id : {"a", "b", "d"})
    nb.exec(std::string("INSERT INTO notes(id, title, content, tags, created_at, updated_at) VALUES('") + id +
            "','T','" + s + "','[\"k\"]',1,100)");
  // An old link for each note shows whether its links were replaced or left alone.
  nb.exec("INSERT INTO note_links(source_id, target_id) VALUES('a','old'),('b','old'),('d','old')");
  const std::string base = "{\"updated_at\":100,\"content_sha256\":\"" + known_sha256(s) + "\"}";
  auto save = [](const std::string& row, const std::string& expect, const std::string& extra) {
    return "{" + row + ",\"expect\":" + expect + extra + "}";
  };
  std::string tagged = row_json("a", "<p>x</p>", 500);
  // 11 is the length of "tags":"[]" with its quotes. The replacement gives only this row the tag
  // z, to be told apart from the stored k.
  tagged.replace(tagged.find("\"tags\":\"[]\""), 11, "\"tags\":\"[\\\"z\\\"]\"");
  // Four saves with four outcomes: a matches its base, b has the stale time 99, c is new, and d
  // matches but brings the body and title it already has. b and d ask for an empty link list,
  // which would remove their old link if it were applied.
  const std::string saves =
      "\"saves\":[" + save(tagged, base, ",\"writeTags\":true,\"linkTargets\":[\"b\",\"a\",\"b\"]") + "," +
      save(row_json("b", "<p>x</p>", 500), "{\"updated_at\":99,\"content_sha256\":\"" + known_sha256(s) + "\"}",
           ",\"writeTags\":true,\"linkTargets\":[]") +
      "," + save(row_json("c", "<p>n</p>", 600), "{}", ",\"linkTargets\":[\"a\"]") + "," +
      save(row_json("d", s, 700), base, ",\"linkTargets\":[]") + "]";
  // The reply has one entry for each save, in the order they were sent, and a conflict in the
  // middle does not stop the later ones.
  EXPECT_EQ(nb.call("notes_db_save_notes_if_base", saves),
            "[{\"status\":\"written\",\"updated_at\":500,\"content_sha256\":\"" + known_sha256("<p>x</p>") +
                "\",\"unchanged\":false},{\"status\":\"conflict\",\"unchanged\":false,\"db_updated_at\":100,"
                "\"db_content\":\"" +
                s +
                "\",\"db_tags\":\"[\\\"k\\\"]\"},{\"status\":\"inserted\",\"updated_at\":600,\"content_sha256\":\"" +
                known_sha256("<p>n</p>") +
                "\",\"unchanged\":false},{\"status\":\"written\",\"updated_at\":100,"
                "\"content_sha256\":\"" +
                known_sha256(s) + "\",\"unchanged\":true}]");
  // The inner query sorts the rows before they are joined, which keeps the compared text stable.
  EXPECT_EQ(nb.text("SELECT group_concat(id||':'||content||'|'||tags||'|'||updated_at, ' ') FROM (SELECT * FROM notes "
                    "ORDER BY id)"),
            "a:<p>x</p>|[\"z\"]|500 b:" + s + "|[\"k\"]|100 c:<p>n</p>|[]|600 d:" + s + "|[\"k\"]|100");
  // Note a asked for b, a and b and ends with the single link a>b: the link to itself and the
  // repeat are dropped, and a>old is gone. b>old and d>old remain because those rows were not
  // written.
  EXPECT_EQ(nb.text("SELECT group_concat(source_id||'>'||target_id, ' ') FROM (SELECT * FROM note_links ORDER BY "
                    "source_id, target_id)"),
            "a>b b>old c>a d>old");

  // A statement that fails takes back every row of the call, the earlier ones too.
  nb.exec("UPDATE notes SET updated_at = 'x' WHERE id = 'd'");
  // The first call changed note a, so its base now has to name time 500 and the new body. With the
  // old base it would be a conflict and prove nothing about the rollback.
  const std::string a_base = "{\"updated_at\":500,\"content_sha256\":\"" + known_sha256("<p>x</p>") + "\"}";
  // The save of a is valid and comes first; the save of d then fails on the text in its
  // updated_at. Unlike a conflict, this turns the whole reply into an error.
  EXPECT_EQ(nb.call("notes_db_save_notes_if_base", "\"saves\":[" + save(row_json("a", "<p>n</p>", 800), a_base, "") +
                                                       "," + save(row_json("d", "<p>n</p>", 800), base, "") + "]")
                .rfind("err:Invalid column type Text", 0),
            0u);
  EXPECT_EQ(nb.text("SELECT content||updated_at FROM notes WHERE id = 'a'"), "<p>x</p>500");
  // An empty list is accepted and gives an empty list back.
  EXPECT_EQ(nb.call("notes_db_save_notes_if_base", "\"saves\":[]"), "[]");
  // Makes SQLite refuse writes on this connection while reads still work. This comes last, as
  // nothing can be stored in this notebook afterwards.
  nb.exec("PRAGMA query_only = ON");
  EXPECT_EQ(
      nb.call("notes_db_save_notes_if_base", "\"saves\":[" + save(row_json("a", "<p>n</p>", 900), a_base, "") + "]"),
      "err:attempt to write a readonly database (notes_db_read_only_future)");
}

// A save that asks for it is written only while the notebook folder carries one of its
// markers; without one it is refused before its transaction and nothing of it is stored.
TEST(NoteWrites, SaveWithRootCheckNeedsANotebookMarker) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, title, content, tags, created_at, updated_at) VALUES('n','T','<p>s</p>','[]',1,100)");
  struct Case {
    // A null pointer stands for a folder without a marker, so it has to be tested before it is
    // used to build a string or a path.
    const char* marker;  // the marker the folder holds, or none
    bool root_check;
    const char* reply_start;
    // Body and updated_at joined together: 100 is the reset state and 200 the saved one.
    const char* stored;
  };
  const Case cases[] = {
      {nullptr, true, "err:notes_db_root_not_writable", "<p>s</p>100"},
      {".notebookinfo", true, "{\"status\":\"written\"", "<p>x</p>200"},
      {".migrating", true, "{\"status\":\"written\"", "<p>x</p>200"},
      {"._migration_temp", true, "{\"status\":\"written\"", "<p>x</p>200"},
      // Without the check the caller has looked at the folder itself.
      {nullptr, false, "{\"status\":\"written\"", "<p>x</p>200"},
  };
  // All cases share one notebook, so each starts by putting back the note and removing every
  // marker. Otherwise a marker left by one case would let the next one pass.
  for (const Case& c : cases) {
    const std::string label = std::string(c.marker ? c.marker : "no marker") + (c.root_check ? "" : ", no check");
    nb.exec("UPDATE notes SET content = '<p>s</p>', updated_at = 100");
    // std::filesystem::remove just returns false for a file that isn't there, so no check is
    // needed first.
    for (const char* m : {".notebookinfo", ".migrating", "._migration_temp"})
      std::filesystem::remove(nb.path + "/" + m);
    // The stream is a temporary that is closed at the end of the statement, so the marker is on
    // disk before the call is made.
    if (c.marker) std::ofstream(nb.path + "/" + c.marker) << "{}";
    const std::string expect =
        "\"expect\":{\"updated_at\":100,\"content_sha256\":\"" + known_sha256("<p>s</p>") + "\"}";
    // When the check is not wanted, the key is left out instead of being sent as false, so this
    // also covers the default.
    const std::string reply = nb.call("notes_db_save_note_if_base", row_json("n", "<p>x</p>", 200) + "," + expect +
                                                                        (c.root_check ? ",\"rootCheck\":true" : ""));
    EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u) << label << ": " << reply;
    EXPECT_EQ(nb.text("SELECT content||updated_at FROM notes"), c.stored) << label;
  }
}

TEST(NoteWrites, SaveRefusedOnAQueryOnlyNotebook) {
  WriteBook nb;
  // The save below would insert a new note, so it has to write and runs into the read-only state.
  // The reply adds the program's own code in brackets to SQLite's message.
  nb.exec("PRAGMA query_only = ON");
  EXPECT_EQ(nb.call("notes_db_save_note_if_base", row_json("n", "<p>x</p>", 1) + ",\"expect\":{}"),
            "err:attempt to write a readonly database (notes_db_read_only_future)");
}

TEST(NoteWrites, GuardedContentUpdate) {
  WriteBook nb;
  nb.exec(
      "INSERT INTO notes(id, content, created_at, updated_at, thumbnail_resource_id, thumbnail_mime) "
      "VALUES('a','<p>old</p>',1,1000,'A','image/png')");
  // Sends the new time 2000 each time. The caller chooses only the body, the time it believes is
  // stored, and any further arguments.
  auto upd = [&](const std::string& content, int expected, const std::string& extra = "") {
    return nb.call("notes_db_update_content_if_unchanged",
                   "\"noteId\":\"a\",\"content\":" + json::dump(Json(content)) +
                       ",\"updatedAt\":2000,\"expectedUpdatedAt\":" + std::to_string(expected) + extra);
  };
  // 999 does not equal the stored 1000, so nothing is written, and the reply is "skipped" rather
  // than an error.
  EXPECT_EQ(upd("<p>new</p>", 999), "\"skipped\"");
  // The time matches here; the empty body alone makes the call skip.
  EXPECT_EQ(upd("", 1000), "\"skipped\"");
  // Sending the resource id that is already stored keeps thumbnail_mime. The new id B further down
  // clears it, since the old type belonged to the old resource.
  EXPECT_EQ(upd("<p>new</p>", 1000, ",\"thumbnailResourceId\":\"A\""), "\"written\"");
  EXPECT_EQ(nb.text("SELECT content||preview||updated_at||thumbnail_mime FROM notes"), "<p>new</p>new2000image/png");
  // The write above moved the time to 2000, so it is set back for the next call to match 1000.
  nb.exec("UPDATE notes SET updated_at = 1000");
  EXPECT_EQ(upd("<p>b</p>", 1000, ",\"thumbnailResourceId\":\"B\""), "\"written\"");
  EXPECT_EQ(nb.text("SELECT thumbnail_resource_id||COALESCE(thumbnail_mime,'-') FROM notes"), "B-");
  // The time matches again, so the skip that follows comes from the trash time.
  nb.exec("UPDATE notes SET updated_at = 1000, trashed_at = 5");
  EXPECT_EQ(upd("<p>c</p>", 1000), "\"skipped\"");
}

TEST(NoteWrites, TrashRestoreAndDeleteWithLinks) {
  // Note a is live in shard 1, b in the trash since 7 in shard 2; links a>b, a>c, b>a and
  // ghost>b (from a note that has no row).
  const std::string start = "a:-/1/10|b:7/2/10";
  const std::string all_links = "a>b,a>c,b>a,ghost>b";
  // The reply is compared by its start only, which lets the error cases name just the argument at
  // fault. Rows and links are checked in every case, the failing ones too.
  struct Case {
    const char* command;
    std::string args;
    std::string reply;  // or an "err:" prefix
    std::string notes;  // id:trashed_at/shard_num/updated_at of the rows left
    std::string links;
  };
  // A missing trashedAt acts like null and leaves the note live. 0 and -3 are stored as given and
  // are not the same as live. updated_at stays 10 throughout. Deleting a note removes the links
  // that start at it and keeps those pointing to it: without a, b>a remains. Plain delete also
  // clears the links of ghost, which has no row, while the trashed-only form replies false and
  // leaves them.
  const Case cases[] = {
      {"notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":500", "null", "a:500/1/10|b:7/2/10", all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"b\",\"trashedAt\":900", "null", "a:-/1/10|b:900/2/10", all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"b\",\"trashedAt\":null,\"shardNum\":3", "null", "a:-/1/10|b:-/3/10",
       all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"a\"", "null", start, all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":0", "null", "a:0/1/10|b:7/2/10", all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":-3,\"shardNum\":4", "null", "a:-3/4/10|b:7/2/10",
       all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"nobody\",\"trashedAt\":5", "null", start, all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":1.5", "err:invalid args `trashedAt`", start,
       all_links},
      {"notes_db_set_note_trashed", "\"noteId\":\"a\",\"shardNum\":\"3\"", "err:invalid args `shardNum`", start,
       all_links},
      {"notes_db_delete_note", "\"noteId\":\"a\"", "null", "b:7/2/10", "b>a,ghost>b"},
      {"notes_db_delete_note", "\"noteId\":\"b\"", "null", "a:-/1/10", "a>b,a>c,ghost>b"},
      {"notes_db_delete_note", "\"noteId\":\"ghost\"", "null", start, "a>b,a>c,b>a"},
      {"notes_db_delete_trashed_note", "\"noteId\":\"a\"", "false", start, all_links},
      {"notes_db_delete_trashed_note", "\"noteId\":\"b\"", "true", "a:-/1/10", "a>b,a>c,ghost>b"},
      {"notes_db_delete_trashed_note", "\"noteId\":\"ghost\"", "false", start, all_links},
  };
  for (const auto& c : cases) {
    WriteBook nb;
    nb.exec(
        "INSERT INTO notes(id, created_at, updated_at, trashed_at, shard_num) VALUES('a',1,10,NULL,1),('b',1,10,7,2)");
    nb.exec("INSERT INTO note_links(source_id, target_id) VALUES('a','b'),('a','c'),('b','a'),('ghost','b')");
    std::string reply = nb.call(c.command, c.args);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.command << " " << c.args << ": " << reply;
    // A live note is shown as "-", which keeps a NULL trash time distinct from a stored 0. The
    // outer COALESCE is there because group_concat gives NULL when there are no rows.
    EXPECT_EQ(nb.text("SELECT COALESCE(group_concat(id||':'||COALESCE(trashed_at,'-')||'/'||shard_num||'/'||updated_at,"
                      "'|'),'') FROM (SELECT * FROM notes ORDER BY id)"),
              c.notes)
        << c.command << " " << c.args;
    EXPECT_EQ(nb.text("SELECT COALESCE(group_concat(source_id||'>'||target_id, ','),'') FROM "
                      "(SELECT * FROM note_links ORDER BY source_id, target_id)"),
              c.links)
        << c.command << " " << c.args;
  }
}

TEST(NoteWrites, DeleteKeepsRowAndLinksTogetherOnFailure) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, created_at, updated_at) VALUES('a',1,10)");
  nb.exec("INSERT INTO note_links(source_id, target_id) VALUES('a','b')");
  // Makes the link half of the delete fail on purpose. Both counts below must still be 1, so the
  // note cannot be gone while its links remain.
  nb.exec("CREATE TRIGGER refuse BEFORE DELETE ON note_links BEGIN SELECT RAISE(ABORT, 'links locked'); END");
  EXPECT_EQ(nb.call("notes_db_delete_note", "\"noteId\":\"a\""), "err:links locked");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM note_links"), 1);
}

TEST(NoteWrites, ModificationTimeStamp) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, created_at, updated_at, trashed_at) VALUES('a',1,900,3)");
  // The reply is the time that was stored before, 900. The new time is written although it is
  // earlier and the note is in the trash.
  EXPECT_EQ(nb.call("notes_db_update_updated_at", "\"noteId\":\"a\",\"updatedAtMs\":500"), "900");
  EXPECT_EQ(nb.num("SELECT updated_at FROM notes"), 500);
  // With no row there is no earlier time to report, so the reply is null.
  EXPECT_EQ(nb.call("notes_db_update_updated_at", "\"noteId\":\"x\",\"updatedAtMs\":5"), "null");
  EXPECT_EQ(nb.call("notes_db_update_updated_at", "\"noteId\":\"a\",\"updatedAtMs\":null").rfind("err:", 0), 0u);
  // A negative creation time is accepted, and changing it leaves updated_at at 500.
  EXPECT_EQ(nb.call("notes_db_update_created_at", "\"noteId\":\"a\",\"createdAtMs\":-7"), "null");
  EXPECT_EQ(nb.text("SELECT created_at||'/'||updated_at FROM notes"), "-7/500");
}

TEST(NoteWrites, PreviewUpdateAndBackfill) {
  WriteBook nb;
  // Only a qualifies. The body {} of b and the empty paragraph of e give no preview text, c is in
  // the trash, and d holds a space, which does not count as an empty preview.
  nb.exec(
      "INSERT INTO notes(id, content, created_at, updated_at, preview, trashed_at) VALUES"
      "('a','<p>one</p>',1,1,'',NULL),('b','{}',1,1,'',NULL),('c','<p>t</p>',1,1,'',5),"
      "('d','<p>x</p>',1,1,' ',NULL),('e','<p></p>',1,1,'',NULL)");
  // Rows whose content or id is not valid UTF-8 text are passed over, not given a preview.
  nb.exec(
      "INSERT INTO notes(id, content, created_at, updated_at, preview) VALUES"
      "('f',CAST(x'3c703effff3c2f703e' AS TEXT),1,1,''),(CAST(x'ff' AS TEXT),'<p>bad id</p>',1,1,'')");
  EXPECT_EQ(nb.call("notes_db_backfill_empty_previews", ""), "[{\"id\":\"a\",\"preview\":\"one\"}]");
  // The five rows still empty are b, c, e, f and the one with the bad id. d is not among them
  // because of its space.
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes WHERE preview = ''"), 5);
  // A second run has nothing left to fill, and rows that yield no text are not reported again.
  EXPECT_EQ(nb.call("notes_db_backfill_empty_previews", ""), "[]");
  // A preview given by the caller is stored at its full 130 characters, and the trashed note c
  // accepts it too.
  std::string long_preview(130, 'p');
  EXPECT_EQ(nb.call("notes_db_update_preview", "\"noteId\":\"c\",\"preview\":\"" + long_preview + "\""), "null");
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='c'"), long_preview);
}

TEST(NoteWrites, EncryptedResourceColumns) {
  WriteBook nb;
  // '[]' and '{}' count as empty for the fill command, but ' []' with its leading space does not,
  // which is why b is refused below.
  nb.exec(
      "INSERT INTO notes(id, created_at, updated_at, encrypted_resources, encrypted_resource_folders) VALUES"
      "('a',1,1,'[]','{}'),('b',1,1,' []',NULL)");
  auto fill = [&](const std::string& id, const std::string& more) {
    return nb.call("notes_db_fill_empty_encrypted_resource_columns", "\"noteId\":\"" + id + "\"" + more);
  };
  EXPECT_EQ(fill("a", ",\"encryptedResources\":\"[1]\""), "true");
  // The first fill stored [1], so the column is no longer empty and the second value is turned
  // down.
  EXPECT_EQ(fill("a", ",\"encryptedResources\":\"[2]\""), "false");
  EXPECT_EQ(fill("b", ",\"encryptedResources\":\"[2]\""), "false");
  // The two columns are judged separately: the folders can still be filled after the resources
  // have been.
  EXPECT_EQ(fill("a", ",\"encryptedResourceFolders\":\"[f]\""), "true");
  EXPECT_EQ(nb.text("SELECT encrypted_resources||encrypted_resource_folders FROM notes WHERE id='a'"), "[1][f]");
  // Unlike the fill, this overwrites what is there, and leaving out the folders clears that column
  // instead of keeping [f].
  EXPECT_EQ(nb.call("notes_db_update_encrypted_resources", "\"noteId\":\"a\",\"encryptedResources\":\"[9]\""), "null");
  EXPECT_EQ(nb.text("SELECT encrypted_resources||COALESCE(encrypted_resource_folders,'-') FROM notes WHERE id='a'"),
            "[9]-");
}

TEST(NoteWrites, BulkInsertLandsWholeOrNotAtAll) {
  WriteBook nb;
  std::string rows = "\"rows\":[";
  for (int i = 0; i < 3000; ++i) {
    if (i) rows += ",";
    // substr(6) cuts off the leading "row": (six characters with quotes and colon), leaving the
    // plain object that the rows array needs.
    rows += row_json("n" + std::to_string(i), "<p>body " + std::to_string(i) + "</p>", i).substr(6);
  }
  EXPECT_EQ(nb.call("notes_db_bulk_insert", rows + "]"), "null");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 3000);
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='n2999'"), "body 2999");
  // The same id twice in one call: the later row wins what the upsert overwrites, the
  // stored creation time stays.
  ::testing::internal::CaptureStderr();
  // The first row sets the body to <p>a</p>. The second has empty content, so it keeps that body
  // while replacing title and time. This shows that the second row sees the result of the first,
  // not the body 7 stored earlier.
  EXPECT_EQ(nb.call("notes_db_bulk_insert", "\"rows\":[" + row_json("n7", "<p>a</p>", 1, "", "first").substr(6) + "," +
                                                row_json("n7", "", 2, ",\"created_at\":50", "second").substr(6) + "]"),
            "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no warning for empty content here
  EXPECT_EQ(nb.text("SELECT title||'|'||content||'|'||created_at||'|'||updated_at FROM notes WHERE id='n7'"),
            "second|<p>a</p>|1|2");
  // A row that breaks a constraint rolls the whole call back.
  nb.exec("CREATE TRIGGER refuse BEFORE INSERT ON notes WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // x1 comes before the failing row and is valid on its own, so its absence afterwards shows that
  // the rollback reaches back to the start of the call.
  EXPECT_EQ(nb.call("notes_db_bulk_insert", "\"rows\":[" + row_json("x1", "<p>a</p>", 1).substr(6) + "," +
                                                row_json("bad", "<p>a</p>", 1).substr(6) + "]"),
            "err:no");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes WHERE id='x1'"), 0);
  {
    auto leases = nb.pool().lease->lock();
    db::LeaseEntry lease;
    lease.kind = db::LeaseKind::kRecovery;
    lease.token = 41;
    // With check_state 1 even the matching token is refused, and with a code of its own. Setting
    // it to 0 further down lets the token through.
    lease.check_state = 1;
    (**leases)[*db::notebook_key(nb.path)] = lease;
  }
  std::string one = "\"rows\":[" + row_json("r", "<p>r</p>", 1).substr(6) + "]";
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one + ",\"recoveryToken\":\"41\""),
            "err:notes_db_recovery_entry_unchecked");
  // Without a token the call gets the general recovery code, whatever the check state.
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one), "err:notes_db_recovering");
  {
    auto leases = nb.pool().lease->lock();
    (**leases)[*db::notebook_key(nb.path)].check_state = 0;
  }
  // The token is not compared as a number: 041 is refused although it has the same value as 41.
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one + ",\"recoveryToken\":\"041\""), "err:notes_db_recovering");
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one + ",\"recoveryToken\":\"41\""), "null");
}

TEST(NoteWrites, ThumbnailColumns) {
  WriteBook nb;
  nb.exec(
      "INSERT INTO notes(id, created_at, updated_at, thumbnail_src, thumbnail_resource_id, thumbnail_mime, "
      "thumbnail_explicit) VALUES('a',1,7,'s','r','m',1)");
  // Joins the four thumbnail columns and updated_at without separators, so the stored row reads
  // srm17, with "-" for NULL.
  auto row = [&] {
    return nb.text(
        "SELECT COALESCE(thumbnail_src,'-')||COALESCE(thumbnail_resource_id,'-')||"
        "COALESCE(thumbnail_mime,'-')||COALESCE(thumbnail_explicit,'-')||updated_at FROM notes");
  };
  // Fields that are left out keep their values: only m becomes n, and updated_at stays 7.
  EXPECT_EQ(nb.call("notes_db_update_thumbnail", "\"noteId\":\"a\",\"thumbnailMime\":\"n\""), "null");
  EXPECT_EQ(row(), "srn17");
  // The clear flag wins over the resource id x sent with it, and it clears the type along with the
  // resource. The source s is kept, and the explicit value 5 is stored as given.
  EXPECT_EQ(
      nb.call("notes_db_update_thumbnail",
              "\"noteId\":\"a\",\"clearThumbResource\":true,\"thumbnailResourceId\":\"x\",\"thumbnailExplicit\":5"),
      "null");
  EXPECT_EQ(row(), "s--57");
  // Clearing the source leaves the explicit value alone, and a null flag is accepted.
  EXPECT_EQ(nb.call("notes_db_update_thumbnail", "\"noteId\":\"a\",\"clearThumbSrc\":true,\"clearThumbResource\":null"),
            "null");
  EXPECT_EQ(row(), "---57");
}

}  // namespace
}  // namespace quillmar::notes
