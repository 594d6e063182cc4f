// The heartbeat file on real folders: its exact text, the reader's refusals, replacement
// and the failures of each step.
#include "quillmar/preserve/heartbeat_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

constexpr const char* kId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Only seq varies, and the optional fields other than phase stay unset, so tests can compare exact
// text and the order of beats.
records::HeartbeatFile beat(std::uint64_t seq) {
  records::HeartbeatFile f;
  f.v = 1;
  f.session_id = kId;
  f.created_at_utc_ms = 1714555800000;
  f.last_beat_utc_ms = 1714556400000;
  f.seq = seq;
  f.phase = "staging";
  return f;
}

struct Heartbeat : ::testing::Test {
  // An ASSERT that fails between arming and disarming leaves the test early; disarming here keeps
  // the fault from reaching the next test.
  ~Heartbeat() override { os::disarm_all_faults(); }
  TempDir dir;
  // Must stay declared after dir, because members are initialised in declaration order.
  std::string d = dir.str();
};

TEST_F(Heartbeat, WrittenCompactlyWithOnlyThePresentKeys) {
  ASSERT_TRUE(write_heartbeat_file(d, beat(3)).ok());
  EXPECT_EQ(read_file(dir / ".pvheartbeat"),
            R"({"v":1,"sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","createdAtUtcMs":1714555800000,)"
            R"("lastBeatUtcMs":1714556400000,"seq":3,"phase":"staging"})");
  EXPECT_FALSE(fs::exists(dir / ".pvheartbeat.tmp"));

  // The seq has to rise from 3 to 4: an older beat of the same session would leave the file as it
  // was.
  records::HeartbeatFile full = beat(4);
  full.phase = "committing";
  full.device_install_id = "dev-7";
  full.direction = "setup";
  full.source_fingerprint = "fp";
  ASSERT_TRUE(write_heartbeat_file(d, full).ok());
  EXPECT_EQ(read_file(dir / ".pvheartbeat"),
            R"({"v":1,"sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","createdAtUtcMs":1714555800000,)"
            R"("lastBeatUtcMs":1714556400000,"seq":4,"phase":"committing","deviceInstallId":"dev-7",)"
            R"("direction":"setup","sourceFingerprint":"fp"})");
  auto back = read_heartbeat_file(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 4u);
  EXPECT_EQ(back->direction, "setup");
}

TEST_F(Heartbeat, ReaderTable) {
  // Left without its closing brace so that each case can append fields and finish the object
  // itself.
  const std::string head = R"({"v":1,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2)";
  struct Case {
    std::string text;
    bool reads;
  };
  // A null phase and unknown keys are accepted. Another version, a missing, negative, fractional
  // or repeated seq, a phase of the wrong type, trailing bytes and an empty file are refused.
  const Case cases[] = {
      {head + R"(,"seq":5})", true},
      {head + R"(,"seq":5,"phase":null})", true},
      {head + R"(,"seq":5,"extra":[1,{}]})", true},
      {R"({"v":2,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2,"seq":5})", false},
      {head + "}", false},  // no seq
      {head + R"(,"seq":-1})", false},
      {head + R"(,"seq":5,"seq":6})", false},
      {head + R"(,"seq":5,"phase":3})", false},
      {head + R"(,"seq":5.5})", false},
      {head + R"(,"seq":5})" + "x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    write_file(dir / ".pvheartbeat", c.text);
    auto r = read_heartbeat_file(d);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
  }
  write_file(dir / ".pvheartbeat", head + R"(,"seq":5,"phase":null})");
  // Null reads the same as an absent phase.
  EXPECT_FALSE(read_heartbeat_file(d)->phase);
  fs::remove(dir / ".pvheartbeat");
  // A missing file and a missing folder both give an empty result rather than a separate error.
  EXPECT_FALSE(read_heartbeat_file(d));
  EXPECT_FALSE(read_heartbeat_file((dir / "gone").string()));
}

TEST_F(Heartbeat, ReplacesTheFileButNeverWithAnOlderBeat) {
  // Spaces hold no readable heartbeat, so there is no earlier seq to hold the new beat back.
  write_file(dir / ".pvheartbeat", std::string(4096, ' '));
  ASSERT_TRUE(write_heartbeat_file(d, beat(5)).ok());
  EXPECT_EQ(read_heartbeat_file(d)->seq, 5u);
  // The skipped write still reports success, so an ok status does not prove that this beat is the
  // one on disk.
  ASSERT_TRUE(write_heartbeat_file(d, beat(4)).ok());  // a beat that lost the race
  EXPECT_EQ(read_heartbeat_file(d)->seq, 5u);
  // Seq 1 replaces seq 5 here because beats are ordered only within one session.
  records::HeartbeatFile other = beat(1);
  other.session_id = "another";
  ASSERT_TRUE(write_heartbeat_file(d, other).ok());
  EXPECT_EQ(read_heartbeat_file(d)->session_id, "another");
}

TEST_F(Heartbeat, Failures) {
  const std::string gone = (dir / "gone").string();
  Status s = write_heartbeat_file(gone, beat(1));
  EXPECT_EQ(s.message(), "heartbeat_write_failed: No such file or directory (os error 2)");
  // The writer does not create a missing folder.
  EXPECT_FALSE(fs::exists(gone));

  // Puts seq 1 on disk as the baseline that the failed writes below must leave intact.
  ASSERT_TRUE(write_heartbeat_file(d, beat(1)).ok());
  struct Case {
    std::string fault;
    std::string error;
  };
  // Both faults strike after the temp file exists but before it replaces the heartbeat, so readers
  // keep seeing the old beat.
  const Case cases[] = {
      {"preserve.heartbeat.before_rename=fail:28", "heartbeat_write_failed: No space left on device (os error 28)"},
      {"preserve.heartbeat.rename=fail:16", "heartbeat_write_failed: Device or resource busy (os error 16)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(os::arm_fault_item(c.fault).ok());
    EXPECT_EQ(write_heartbeat_file(d, beat(2)).message(), c.error);
    os::disarm_all_faults();
    EXPECT_EQ(read_heartbeat_file(d)->seq, 1u) << c.fault;
    EXPECT_TRUE(fs::exists(dir / ".pvheartbeat.tmp")) << c.fault;  // the temp stays
  }
  // The temp file left by the last failed case is still there, so this write also shows that a
  // leftover does not block later beats.
  ASSERT_TRUE(write_heartbeat_file(d, beat(2)).ok());  // an old temp is truncated and used
  EXPECT_EQ(read_heartbeat_file(d)->seq, 2u);
}

}  // namespace
}  // namespace quillmar::preserve
