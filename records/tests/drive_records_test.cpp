// Virtual drive records: mount argument bounds, reply writers, event text and value forms.
#include "quillmar/records/drive_records.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;
using testing::ReadCase;

TEST(DriveRecords, ResourceMetaAndFolderBounds) {
  const ReadCase metas[] = {
      {R"({"id":"r","name":"a.png","mimeType":"image/png","size":18446744073709551615})", "ok"},
      {R"(["r","a","m",1,null])", "ok"},
      {R"(["r","a","m",1,"/x",7])", "ok"},
      {R"(["r","a","m",1,null,null,-1,2])", "ok"},
      {R"(["r","a","m",1])", "invalid length 4, expected struct ResourceMeta with 8 elements"},
      {R"(["r","a","m",1,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"({"id":"r","name":"a","mimeType":"m","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"r","name":"a","mimeType":"m","size":1024.0})", "invalid type: floating point `1024.0`, expected u64"},
      {R"({"id":"r","name":"a","mimeType":"m","size":null})", "invalid type: null, expected u64"},
      {R"({"id":"r","name":"a","mimeType":"m","size":1,"resShardNum":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"r","name":"a","mimeType":"m","size":1,"createdAtMs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"r","name":"a","size":1})", "missing field `mimeType`"},
  };
  testing::expect_reads<ResourceMeta>(std::begin(metas), std::end(metas));
  // Three or four elements pass, and a null must hold the third place. With `id` and `path` both
  // absent, `id` is the one reported.
  const ReadCase folders[] = {
      {R"(["f","/a",null])", "ok"},
      {R"(["f","/a",null,"A"])", "ok"},
      {R"(["f","/a"])", "invalid length 2, expected struct ResourceFolder with 4 elements"},
      {R"({"id":"f"})", "missing field `path`"},
      {R"({"name":"x"})", "missing field `id`"},
  };
  testing::expect_reads<ResourceFolder>(std::begin(folders), std::end(folders));
  // A null is not taken as an empty list.
  EXPECT_EQ(testing::read_outcome<std::vector<ResourceFolder>>("null"), "invalid type: null, expected a sequence");
}

TEST(DriveRecords, RepliesAndEventsMatchGolden) {
  // These aggregates are filled by position, so reordering the fields of a record changes what a
  // case means.
  std::vector<RenameEvent> events{
      {1, FileMoved{"r1", "/b", "a.png", std::nullopt}},
      {2, FileRenamed{"r1", "c.png", std::nullopt, std::nullopt}},
      {3, FolderRenamed{"/a", "/b", "b"}},
      {4, FileDeleted{"r2", "/v/n/._data/r2", "x.txt", "/"}},
      {5, FileRecovered{"r3", "/z"}},
      {6, FolderCreated{"/p/q", "/p", "q", {{"/p", "P"}}}},
      {7, FolderDeleted{"/p/q"}},
      {8, FileContentUpdated{"r4", "doc.txt", "/d"}},
  };
  std::vector<NewFileInfo> files{{9, "/new.txt", "new.txt", 12, "text/plain", "r9", 2}};
  // The same `files` and `events` are written twice, inside a `DrainResult` by `to_text` and on
  // their own through `to_value` and `dump`, so the golden text holds both routes.
  std::string out = json::to_text(MountResult{"Q:", 12, 3, false, "/run/user/1000/quillmar/drives/Q"}) + "\n" +
                    json::to_text(DrainResult{}) + "\n" + json::to_text(DrainResult{files, events}) + "\n" +
                    json::dump(json::to_value(files)) + "\n" + json::dump(json::to_value(events));
  // The held-events file's members from `sealedAtMs` on, as its record writes them.
  std::string held = json::to_text(HeldEventsFileRecord{
      .notebook_id = "nb", .sealed_at_ms = 5, .counts = HeldEventCounts{1, 8}, .sealed = EncryptedBlob{"00", "ff"}});
  // The record is cut at `sealedAtMs`: the head, with its trailing comma, is compared here, and
  // the tail gets a new opening brace and goes into the golden text.
  EXPECT_EQ(held.substr(0, held.find("\"sealedAtMs\"")), R"({"v":2,"kind":"winfsp-held-events","notebookId":"nb",)");
  out += "\n{" + held.substr(held.find("\"sealedAtMs\""));
  EXPECT_EQ(out, golden("drive_records.txt"));
}

}  // namespace
}  // namespace quillmar::records
