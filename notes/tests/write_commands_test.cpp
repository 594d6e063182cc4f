// The note writes through the real dispatcher, on a keyed notes.db in the pool.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "quillmar/notes/write_notes.h"
#include "write_book.h"

namespace quillmar::notes {
namespace {

using testing::WriteBook;

std::string row_json(const std::string& id, const std::string& content, std::int64_t updated,
                     const std::string& extra = "") {
  return "\"row\":{\"id\":\"" + id + "\",\"title\":\"T\",\"content\":" + json::dump(Json(content)) +
         ",\"tags\":\"[]\",\"theme\":\"default\",\"is_pinned\":false,\"created_at\":1,\"updated_at\":" +
         std::to_string(updated) + extra + "}";
}

TEST(NoteWrites, FrameRefusals) {
  WriteBook nb;
  // The argument reader's text; the prefix naming key and command belongs to the shell.
  EXPECT_NE(nb.call("notes_db_update_created_at", "\"noteId\":\"a\"")
                .find("command notes_db_update_created_at missing required key createdAtMs"),
            std::string::npos);
  EXPECT_EQ(nb.call("notes_db_update_created_at", "\"noteId\":\"nobody\",\"createdAtMs\":5"), "null");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 0);
  {
    auto leases = nb.pool().lease->lock();
    db::LeaseEntry lease;
    lease.kind = db::LeaseKind::kPreserve;
    lease.token = 9;
    (**leases)[*db::notebook_key(nb.path)] = lease;
  }
  EXPECT_EQ(nb.call("notes_db_upsert_note", row_json("a", "<p>x</p>", 2)), "err:notes_db_preserving");
  {
    auto leases = nb.pool().lease->lock();
    (**leases)[*db::notebook_key(nb.path)].kind = db::LeaseKind::kRecovery;
  }
  EXPECT_EQ(nb.call("notes_db_delete_note", "\"noteId\":\"a\""), "err:notes_db_recovering");
  {
    auto leases = nb.pool().lease->lock();
    (**leases).clear();
  }
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 0);
}

TEST(NoteWrites, UpsertKeepsWhatTheRowDoesNotCarry) {
  WriteBook nb;
  EXPECT_EQ(nb.call("notes_db_upsert_note", row_json("a", "<p>first</p>", 10,
                                                     ",\"thumbnail_src\":\"s\",\"folio_id\":\"f\",\"shard_num\":4,"
                                                     "\"noteinfo_backfilled\":2,\"is_liked\":true")),
            "null");
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='a'"), "first");
  nb.exec("UPDATE notes SET trashed_at = 77");
  EXPECT_EQ(nb.call("notes_db_upsert_note", row_json("a", "", 5, ",\"created_at\":99,\"shard_num\":1")), "null");
  EXPECT_EQ(nb.text("SELECT content || '|' || preview || '|' || updated_at || '|' || thumbnail_src || '|' || "
                    "COALESCE(folio_id,'-') || '|' || shard_num || '|' || created_at || '|' || noteinfo_backfilled || "
                    "'|' || is_liked || '|' || trashed_at FROM notes WHERE id='a'"),
            "<p>first</p>|first|5|s|-|4|1|2|1|77");
  EXPECT_EQ(nb.call("notes_db_upsert_note_if_absent", row_json("a", "<p>other</p>", 1)), "false");
  EXPECT_EQ(nb.call("notes_db_upsert_note_if_absent", row_json("b", "<p>other</p>", 1)), "true");
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='b'"), "");
  EXPECT_EQ(nb.call("notes_db_upsert_note", "\"row\":{\"id\":\"c\"}").rfind("err:", 0), 0u);
}

TEST(NoteWrites, SaveAgainstBase) {
  const std::string stored = "<p>stored</p>";
  const std::string h = content_sha256_hex(stored);
  std::string upper = h;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string id, content, expect, extra;
    std::string status;
    bool unchanged;
    std::string content_after;
  };
  const Case cases[] = {
      {"new id inserts whatever the base", "new", "<p>n</p>", "{}", "", "inserted", false, "<p>n</p>"},
      {"no hash is a conflict", "a", "<p>x</p>", "{\"updated_at\":100}", "", "conflict", false, stored},
      {"null hash is a conflict", "a", "<p>x</p>", "[100,null]", "", "conflict", false, stored},
      {"upper-case hash never matches", "a", "<p>x</p>", "{\"content_sha256\":\"" + upper + "\"}", "", "conflict",
       false, stored},
      {"stale time is a conflict", "a", "<p>x</p>", "{\"updated_at\":99,\"content_sha256\":\"" + h + "\"}", "",
       "conflict", false, stored},
      {"hash alone matches", "a", "<p>x</p>", "{\"content_sha256\":\"" + h + "\"}", "", "written", false, "<p>x</p>"},
      {"same content and title is unchanged", "a", stored, "[100,\"" + h + "\"]", ",\"tags\":\"[1]\"", "written",
       true, stored},
      {"empty content keeps stored and is unchanged", "a", "", "[100,\"" + h + "\"]", "", "written", true, stored},
      {"a new thumbnail writes", "a", stored, "[100,\"" + h + "\"]", ",\"thumbnail_src\":\"t\"", "written", false,
       stored},
  };
  for (const auto& c : cases) {
    WriteBook nb;
    nb.exec("INSERT INTO notes(id, title, content, tags, created_at, updated_at) VALUES('a','T','" + stored +
            "','[\"k\"]',1,100)");
    std::string reply =
        nb.call("notes_db_save_note_if_base", row_json(c.id, c.content, 500, c.extra) + ",\"expect\":" + c.expect);
    Json j = Json::parse(reply);
    EXPECT_EQ(j["status"], c.status) << c.what << " " << reply;
    EXPECT_EQ(j["unchanged"], c.unchanged) << c.what;
    EXPECT_EQ(nb.text("SELECT content FROM notes WHERE id='" + c.id + "'"), c.content_after) << c.what;
    EXPECT_EQ(nb.text("SELECT tags FROM notes WHERE id='a'"), "[\"k\"]") << c.what;
    if (c.status == "conflict") {
      EXPECT_EQ(reply, "{\"status\":\"conflict\",\"unchanged\":false,\"db_updated_at\":100,\"db_content\":\"" +
                           stored + "\",\"db_tags\":\"[\\\"k\\\"]\"}")
          << c.what;
    } else if (c.unchanged) {
      EXPECT_EQ(j["updated_at"], 100) << c.what;
      EXPECT_EQ(j["content_sha256"], h) << c.what;
    } else {
      EXPECT_EQ(j["updated_at"], 500) << c.what;
      EXPECT_EQ(nb.num("SELECT updated_at FROM notes WHERE id='" + c.id + "'"), 500) << c.what;
    }
  }
  // Empty content hashes as an empty paragraph.
  EXPECT_EQ(content_sha256_hex(""), content_sha256_hex("<p></p>"));
}

TEST(NoteWrites, SaveRefusedOnAQueryOnlyNotebook) {
  WriteBook nb;
  nb.exec("PRAGMA query_only = ON");
  EXPECT_EQ(nb.call("notes_db_save_note_if_base", row_json("n", "<p>x</p>", 1) + ",\"expect\":{}"),
            "err:attempt to write a readonly database (notes_db_read_only_future)");
}

TEST(NoteWrites, GuardedContentUpdate) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, content, created_at, updated_at, thumbnail_resource_id, thumbnail_mime) "
          "VALUES('a','<p>old</p>',1,1000,'A','image/png')");
  auto upd = [&](const std::string& content, int expected, const std::string& extra = "") {
    return nb.call("notes_db_update_content_if_unchanged", "\"noteId\":\"a\",\"content\":" + json::dump(Json(content)) +
                                                               ",\"updatedAt\":2000,\"expectedUpdatedAt\":" +
                                                               std::to_string(expected) + extra);
  };
  EXPECT_EQ(upd("<p>new</p>", 999), "\"skipped\"");
  EXPECT_EQ(upd("", 1000), "\"skipped\"");
  EXPECT_EQ(upd("<p>new</p>", 1000, ",\"thumbnailResourceId\":\"A\""), "\"written\"");
  EXPECT_EQ(nb.text("SELECT content||preview||updated_at||thumbnail_mime FROM notes"), "<p>new</p>new2000image/png");
  nb.exec("UPDATE notes SET updated_at = 1000");
  EXPECT_EQ(upd("<p>b</p>", 1000, ",\"thumbnailResourceId\":\"B\""), "\"written\"");
  EXPECT_EQ(nb.text("SELECT thumbnail_resource_id||COALESCE(thumbnail_mime,'-') FROM notes"), "B-");
  nb.exec("UPDATE notes SET updated_at = 1000, trashed_at = 5");
  EXPECT_EQ(upd("<p>c</p>", 1000), "\"skipped\"");
}

TEST(NoteWrites, TrashRestoreAndDeleteWithLinks) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, created_at, updated_at) VALUES('a',1,10),('b',1,10)");
  nb.exec("INSERT INTO note_links(source_id, target_id) VALUES('a','b'),('b','a'),('ghost','b')");
  EXPECT_EQ(nb.call("notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":0"), "null");
  EXPECT_EQ(nb.text("SELECT trashed_at||'/'||shard_num||'/'||updated_at FROM notes WHERE id='a'"), "0/1/10");
  EXPECT_EQ(nb.call("notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":1.5").rfind("err:", 0),
            0u);
  EXPECT_EQ(nb.call("notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":null,\"shardNum\":3"), "null");
  EXPECT_EQ(nb.text("SELECT COALESCE(trashed_at,'live')||'/'||shard_num FROM notes WHERE id='a'"), "live/3");
  EXPECT_EQ(nb.call("notes_db_delete_trashed_note", "\"noteId\":\"a\""), "false");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM note_links WHERE source_id='a'"), 1);
  nb.call("notes_db_set_note_trashed", "\"noteId\":\"a\",\"trashedAt\":500");
  EXPECT_EQ(nb.call("notes_db_delete_trashed_note", "\"noteId\":\"a\""), "true");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes WHERE id='a'"), 0);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM note_links WHERE source_id='a'"), 0);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM note_links WHERE target_id='a'"), 1);
  EXPECT_EQ(nb.call("notes_db_delete_note", "\"noteId\":\"b\""), "null");
  EXPECT_EQ(nb.call("notes_db_delete_note", "\"noteId\":\"ghost\""), "null");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM note_links"), 0);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 0);
}

TEST(NoteWrites, DeleteKeepsRowAndLinksTogetherOnFailure) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, created_at, updated_at) VALUES('a',1,10)");
  nb.exec("INSERT INTO note_links(source_id, target_id) VALUES('a','b')");
  nb.exec("CREATE TRIGGER refuse BEFORE DELETE ON note_links BEGIN SELECT RAISE(ABORT, 'links locked'); END");
  EXPECT_EQ(nb.call("notes_db_delete_note", "\"noteId\":\"a\""), "err:links locked");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM note_links"), 1);
}

TEST(NoteWrites, ModificationTimeStamp) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, created_at, updated_at, trashed_at) VALUES('a',1,900,3)");
  EXPECT_EQ(nb.call("notes_db_update_updated_at", "\"noteId\":\"a\",\"updatedAtMs\":500"), "900");
  EXPECT_EQ(nb.num("SELECT updated_at FROM notes"), 500);
  EXPECT_EQ(nb.call("notes_db_update_updated_at", "\"noteId\":\"x\",\"updatedAtMs\":5"), "null");
  EXPECT_EQ(nb.call("notes_db_update_updated_at", "\"noteId\":\"a\",\"updatedAtMs\":null").rfind("err:", 0), 0u);
  EXPECT_EQ(nb.call("notes_db_update_created_at", "\"noteId\":\"a\",\"createdAtMs\":-7"), "null");
  EXPECT_EQ(nb.text("SELECT created_at||'/'||updated_at FROM notes"), "-7/500");
}

TEST(NoteWrites, PreviewUpdateAndBackfill) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, content, created_at, updated_at, preview, trashed_at) VALUES"
          "('a','<p>one</p>',1,1,'',NULL),('b','{}',1,1,'',NULL),('c','<p>t</p>',1,1,'',5),"
          "('d','<p>x</p>',1,1,' ',NULL),('e','<p></p>',1,1,'',NULL)");
  EXPECT_EQ(nb.call("notes_db_backfill_empty_previews", ""), "[{\"id\":\"a\",\"preview\":\"one\"}]");
  EXPECT_EQ(nb.call("notes_db_backfill_empty_previews", ""), "[]");
  std::string long_preview(130, 'p');
  EXPECT_EQ(nb.call("notes_db_update_preview", "\"noteId\":\"c\",\"preview\":\"" + long_preview + "\""), "null");
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='c'"), long_preview);
}

TEST(NoteWrites, EncryptedResourceColumns) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, created_at, updated_at, encrypted_resources, encrypted_resource_folders) VALUES"
          "('a',1,1,'[]','{}'),('b',1,1,' []',NULL)");
  auto fill = [&](const std::string& id, const std::string& more) {
    return nb.call("notes_db_fill_empty_encrypted_resource_columns", "\"noteId\":\"" + id + "\"" + more);
  };
  EXPECT_EQ(fill("a", ",\"encryptedResources\":\"[1]\""), "true");
  EXPECT_EQ(fill("a", ",\"encryptedResources\":\"[2]\""), "false");
  EXPECT_EQ(fill("b", ",\"encryptedResources\":\"[2]\""), "false");
  EXPECT_EQ(fill("a", ",\"encryptedResourceFolders\":\"[f]\""), "true");
  EXPECT_EQ(nb.text("SELECT encrypted_resources||encrypted_resource_folders FROM notes WHERE id='a'"), "[1][f]");
  EXPECT_EQ(nb.call("notes_db_update_encrypted_resources", "\"noteId\":\"a\",\"encryptedResources\":\"[9]\""),
            "null");
  EXPECT_EQ(nb.text("SELECT encrypted_resources||COALESCE(encrypted_resource_folders,'-') FROM notes WHERE id='a'"),
            "[9]-");
}

TEST(NoteWrites, BulkInsertLandsWholeOrNotAtAll) {
  WriteBook nb;
  std::string rows = "\"rows\":[";
  for (int i = 0; i < 3000; ++i) {
    if (i) rows += ",";
    rows += row_json("n" + std::to_string(i), "<p>body " + std::to_string(i) + "</p>", i).substr(6);
  }
  EXPECT_EQ(nb.call("notes_db_bulk_insert", rows + "]"), "null");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 3000);
  EXPECT_EQ(nb.text("SELECT preview FROM notes WHERE id='n2999'"), "body 2999");
  // A row that breaks a constraint rolls the whole call back.
  nb.exec("CREATE TRIGGER refuse BEFORE INSERT ON notes WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(nb.call("notes_db_bulk_insert", "\"rows\":[" + row_json("x1", "<p>a</p>", 1).substr(6) + "," +
                                                row_json("bad", "<p>a</p>", 1).substr(6) + "]"),
            "err:no");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes WHERE id='x1'"), 0);
  {
    auto leases = nb.pool().lease->lock();
    db::LeaseEntry lease;
    lease.kind = db::LeaseKind::kRecovery;
    lease.token = 41;
    lease.check_state = 1;
    (**leases)[*db::notebook_key(nb.path)] = lease;
  }
  std::string one = "\"rows\":[" + row_json("r", "<p>r</p>", 1).substr(6) + "]";
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one + ",\"recoveryToken\":\"41\""), "err:notes_db_recovery_entry_unchecked");
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one), "err:notes_db_recovering");
  {
    auto leases = nb.pool().lease->lock();
    (**leases)[*db::notebook_key(nb.path)].check_state = 0;
  }
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one + ",\"recoveryToken\":\"041\""), "err:notes_db_recovering");
  EXPECT_EQ(nb.call("notes_db_bulk_insert", one + ",\"recoveryToken\":\"41\""), "null");
}

TEST(NoteWrites, ThumbnailColumns) {
  WriteBook nb;
  nb.exec("INSERT INTO notes(id, created_at, updated_at, thumbnail_src, thumbnail_resource_id, thumbnail_mime, "
          "thumbnail_explicit) VALUES('a',1,7,'s','r','m',1)");
  auto row = [&] {
    return nb.text("SELECT COALESCE(thumbnail_src,'-')||COALESCE(thumbnail_resource_id,'-')||"
                   "COALESCE(thumbnail_mime,'-')||COALESCE(thumbnail_explicit,'-')||updated_at FROM notes");
  };
  EXPECT_EQ(nb.call("notes_db_update_thumbnail", "\"noteId\":\"a\",\"thumbnailMime\":\"n\""), "null");
  EXPECT_EQ(row(), "srn17");
  EXPECT_EQ(nb.call("notes_db_update_thumbnail",
                    "\"noteId\":\"a\",\"clearThumbResource\":true,\"thumbnailResourceId\":\"x\",\"thumbnailExplicit\":5"),
            "null");
  EXPECT_EQ(row(), "s--57");
  EXPECT_EQ(nb.call("notes_db_update_thumbnail", "\"noteId\":\"a\",\"clearThumbSrc\":true,\"clearThumbResource\":null"),
            "null");
  EXPECT_EQ(row(), "---57");
}

}  // namespace
}  // namespace quillmar::notes
