// Resource, folder-scan and file-read results: the left-out keys of scan entries, the
// tagged header and the null members of the read results.
#include "quillmar/records/resource_records.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;

// All the result types are written into one text and compared in a single check, so the order of
// the pieces here must match the order in the golden file.
TEST(ResourceRecords, WritersMatchGolden) {
  ResourceScanEntry file{"file", "/n/a.png", "a.png", "/n/a.png", "image", "1.5 KB", std::nullopt};
  // The children are an empty list, which is a different value from no list at all; the next entry
  // differs in exactly that, so the pair pins how each is written.
  ResourceScanEntry empty_deep{
      "folder", "/n/e", "e", "/n/e", std::nullopt, std::nullopt, std::vector<ResourceScanEntry>{}};
  ResourceScanEntry empty_shallow{"folder", "/n/s", "s", "/n/s", std::nullopt, std::nullopt, std::nullopt};
  ResourceScanEntry nested{
      "folder", "/n/d", "d", "/n/d", std::nullopt, std::nullopt, std::vector<ResourceScanEntry>{file}};
  // The twelve JSON texts are joined by single newlines, with none after the last. The size
  // 5368709120 is 5 x 2^30, past 32 bits: a writer that narrowed it would print 1073741824.
  std::string out =
      json::to_text(ScanResourcesResult{{file, empty_deep, empty_shallow, nested}, false, {}}) + "\n" +
      json::to_text(ScanDataDirDeepResult{{{"/d/big.bin", 5368709120ull}}, true, {"/d/locked"}}) + "\n" +
      json::to_text(
          std::vector<FolderStructureEntry>{{"/home/u/imp/a", "a", true}, {"/home/u/imp/a/b.md", "a/b.md", false}}) +
      "\n" + json::to_text(RescueNoteWriteResult{"/v/rescued/note-2.html", "note-2"}) + "\n" +
      json::to_text(
          std::vector<NoteCacheReadResult>{{"/c/1", "x", std::nullopt}, {"/c/2", std::nullopt, std::nullopt}}) +
      "\n" + json::to_text(std::vector<PlainNoteReadResult>{{"/n/1", std::nullopt, "spawn_blocking失敗: boom"}}) +
      "\n" + json::to_text(std::vector<EncryptedNoteReadResult>{{"/n/1", "plain", std::nullopt}}) + "\n" +
      json::to_text(ResourceV2Header{ResourceHeaderV2V3{"a.png", "image/png", 12}}) + "\n" +
      json::to_text(ResourceV2Header{ResourceHeaderLegacy{}}) + "\n" +
      json::to_text(ResourceV2Header{ResourceHeaderInvalid{}}) + "\n" +
      json::to_text(MirrorDecryptResult{"corrupt", std::nullopt}) + "\n" +
      json::to_text(std::vector<FolderStructureEntry>{});
  EXPECT_EQ(out, golden("resource_records.txt"));
}

}  // namespace
}  // namespace quillmar::records
