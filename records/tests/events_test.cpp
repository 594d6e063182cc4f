// Event payloads: names pass through, record payloads keep declaration order, value-built
// payloads print sorted, text payloads are bare strings.
#include "quillmar/records/events.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;

// The golden text holds one line per event, the name, a space and then the payload, so a changed
// name shows up as well as a changed payload.
TEST(EventPayloads, MatchGolden) {
  // `kResourceEncryptError` appears twice to show its payload with a blob and without one. The
  // quotes in the recovery path make the bare string payload need escaping.
  const Event events[] = {
      make_event(kBatchCopyProgress, ProgressPayload{3, 10}),
      make_event(kBatchEncryptChunkProgress, ChunkProgressPayload{5, 40}),
      make_event(kFolderScanProgress, FolderScanProgressPayload{0}),
      make_event(kPreserveFinalizeWaiting, FinalizeWaitingPayload{"s1", 1500, 60000}),
      make_event(kPreserveHoldRequest, PreserveHoldStatus{"s1", "/v/nb", {"main"}, false}),
      make_text_event(kPreserveHoldRelease, "s1"),
      make_text_event(kNotesDbRecoveryEnded, "/v/\"nb\""),
      make_event(kNotebookKeyRevoked, NotebookIdPayload{"nb-1"}),
      make_event(kResourceEncryptError, ResourceEncryptErrorPayload{"none", "/v/nb", EncryptedBlob{"0a", "ff"}}),
      make_event(kResourceEncryptError, ResourceEncryptErrorPayload{"temp", "/v/nb", std::nullopt}),
  };
  std::string out;
  for (const auto& e : events) out += e.name + " " + e.payload_json + "\n";
  // `sealed_text` is tried without and with its second value; no newline follows the last one.
  out += sealed_text({"a.png", std::nullopt}) + "\n" + sealed_text({"a.png", "/tmp/x"});
  EXPECT_EQ(out, golden("events.txt"));
}

}  // namespace
}  // namespace quillmar::records
