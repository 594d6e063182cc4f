// The vault scheme over one real notebook: query and Range parsing as tables, the
// handler's refusals with their log lines, and the worker's answers to each kind of file.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/thread_priority.h"
#include "quillmar/resources/vault_protocol.h"
#include "vault_fixture.h"

namespace quillmar::resources {
namespace {

namespace fs = std::filesystem;
using testing::answer_text;
using testing::headers_of;
using testing::VaultFixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A plus becomes a space and a percent sign with two hex digits becomes one byte. An incomplete or
// non-hex escape stays as written, and bytes that are not valid UTF-8 come out as U+FFFD.
TEST(VaultQuery, DecodesValues) {
  // In "%%41" the first percent sign is followed by "%4", which is no hex pair, so it stays and
  // decoding goes on at "%41", giving "%A". In "%4+1" the escape fails in the same way, but the
  // plus after it still turns into a space.
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%2Epng", "a b.png"}, {"%zz", "%zz"},     {"50%", "50%"}, {"%4", "%4"},   {"%E3%81%82", "\u3042"},
      {"%FF", "\uFFFD"},        {"%2B+%2b", "+ +"}, {"", ""},       {"%%41", "%A"}, {"caf%C3%A9", "caf\u00E9"},
      {"%4+1", "%4 1"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(decode_query_value(raw), decoded) << raw;
}

// An empty optional means the value is not a range to be honoured. WorkerAnswers shows what
// follows from that: such a request gets the whole file with 200, not an error.
TEST(VaultQuery, ParsesRanges) {
  using R = std::optional<RangeSpec>;
  // Accepted are one start with an optional end, a leading plus on either number, and white space
  // around the parts, the Unicode spaces U+00A0 and U+3000 included. The unit is case-sensitive
  // and must touch the equals sign. The largest 64-bit value still parses and one more is refused,
  // not wrapped. A suffix range, a list and an end before its start are refused too.
  const std::pair<std::string, R> cases[] = {
      {"bytes=0-", RangeSpec{0, std::nullopt}},
      {"  bytes= 0 - 10 \t", RangeSpec{0, 10}},
      {"\u00A0bytes=5-9\u3000", RangeSpec{5, 9}},
      {"bytes=+5-+9", RangeSpec{5, 9}},
      {"bytes=7-7", RangeSpec{7, 7}},
      {"bytes=18446744073709551615-", RangeSpec{18446744073709551615u, std::nullopt}},
      {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=-500", std::nullopt},
      {"bytes=9-5", std::nullopt},
      {"bytes=1-2,4-5", std::nullopt},
      {"Bytes=0-1", std::nullopt},
      {"bytes=+", std::nullopt},
      {"bytes=+-1", std::nullopt},
      {"bytes=1", std::nullopt},
      {"bytes=1-x", std::nullopt},
      {"bytes =0-1", std::nullopt},
      {"items=0-1", std::nullopt},
  };
  for (const auto& [value, range] : cases) EXPECT_EQ(parse_range_header(value), range) << value;
}

TEST(VaultPriority, CountsPerNote) {
  // Ids of their own: the counter lives as long as the process.
  EXPECT_TRUE(vault_request_lower_priority("prio-a", std::nullopt));
  // The first two requests of a note stay at normal priority, and from the third on each is
  // lowered.
  EXPECT_FALSE(vault_request_lower_priority("prio-a", "shard_1/x"));
  EXPECT_FALSE(vault_request_lower_priority("prio-a", "shard_1/x"));
  EXPECT_TRUE(vault_request_lower_priority("prio-a", "shard_1/x"));
  EXPECT_TRUE(vault_request_lower_priority("prio-a", "shard_1/x"));
  // Sixteen notes at most: the seventeenth starts the count again, at normal priority.
  for (int i = 0; i < 16; ++i) vault_request_lower_priority("prio-b", "n" + std::to_string(i));
  EXPECT_FALSE(vault_request_lower_priority("prio-b", "n17"));
  // This shows the restart: "n17" would be at normal priority as a new note anyway, but this note
  // already stood at four requests and would be lowered had its count been kept.
  EXPECT_FALSE(vault_request_lower_priority("prio-a", "shard_1/x"));
}

// One fixture serves the whole suite, since building it encrypts a 10 MiB file. Files, unlocked
// keys and cached places therefore carry over from test to test, so a test that adds something
// uses names of its own, and one that breaks the state builds its own fixture.
class VaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx_ = new VaultFixture(); }
  static void TearDownTestSuite() {
    // Deleting runs the fixture's destructor, which waits up to ten seconds for worker threads to
    // end before the members, the temporary folder among them, are destroyed.
    delete fx_;
    fx_ = nullptr;
  }
  static VaultFixture* fx_;
};
VaultFixture* VaultTest::fx_ = nullptr;

TEST_F(VaultTest, WorkerAnswers) {
  const std::string any = "Access-Control-Allow-Origin: *";
  const std::string png = "Content-Type: image/png; ", mp4 = "Content-Type: video/mp4; ";
  // These headers end every 200 and 206 answer. The 416 rows spell theirs out because they carry
  // no Content-Type, Content-Length or Cache-Control.
  const std::string tail = "Accept-Ranges: bytes; Cache-Control: no-store; " + any;
  // An empty range sends no Range header at all. The headers are compared as one string, so their
  // order counts as well as their values; body is a length in bytes.
  struct Case {
    std::string res, range;
    int status;
    std::string headers;
    std::size_t body;
  };
  // An end past the file is cut to its last byte: 100-99999999 of 1000 bytes gives 100-999, 900
  // bytes. One answer carries at most 4 MiB here, so "bytes=0-" on the big file stops at 4194303.
  // The range 1048570-1048580 crosses the 1 MiB mark at 1048576. The legacy file ignores its range
  // and comes whole: 8 signature bytes plus 100 of filler make 108. A stored type holding a line
  // break is replaced, so it cannot add a header of its own.
  const Case cases[] = {
      {"small.png", "", 200, png + "Content-Length: 1000; " + tail, 1000},
      {"small.png", "bytes=100-99999999", 206, png + "Content-Range: bytes 100-999/1000; Content-Length: 900; " + tail,
       900},
      {"small.png", "bytes=999-", 206, png + "Content-Range: bytes 999-999/1000; Content-Length: 1; " + tail, 1},
      {"small.png", "bytes=1000-", 416, "Content-Range: bytes */1000; Accept-Ranges: bytes; " + any, 21},
      {"small.png", "bytes=1000-2000", 416, "Content-Range: bytes */1000; Accept-Ranges: bytes; " + any, 21},
      {"small.png", "bytes=-500", 200, png + "Content-Length: 1000; " + tail, 1000},
      {"small.png", "bytes=0-1,5-9", 200, png + "Content-Length: 1000; " + tail, 1000},
      {"small.png", "bytes=9-5", 200, png + "Content-Length: 1000; " + tail, 1000},
      {"big.bin", "bytes=0-", 206, mp4 + "Content-Range: bytes 0-4194303/10485760; Content-Length: 4194304; " + tail,
       4194304},
      {"big.bin", "bytes=10000000-", 206,
       mp4 + "Content-Range: bytes 10000000-10485759/10485760; Content-Length: 485760; " + tail, 485760},
      {"big.bin", "bytes=1048570-1048580", 206,
       mp4 + "Content-Range: bytes 1048570-1048580/10485760; Content-Length: 11; " + tail, 11},
      {"empty.bin", "bytes=0-", 416, "Content-Range: bytes */0; Accept-Ranges: bytes; " + any, 21},
      {"empty.bin", "", 200, "Content-Type: application/octet-stream; Content-Length: 0; " + tail, 0},
      {"legacy.png", "bytes=0-9", 200, png + "Content-Length: 108; " + tail, 108},
      {"otherkey.bin", "bytes=0-9", 500, any, 13},
      {"flipped.bin", "bytes=0-9", 500, any, 13},
      {"flipped.bin", "", 500, any, 13},
      {"badmime.bin", "", 200, "Content-Type: application/octet-stream; Content-Length: 10; " + tail, 10},
  };
  for (const auto& c : cases) {
    shell::HeaderList h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    // The log is read as soon as the answer arrives, so a worker must write its line before it
    // answers.
    CaptureStderr();
    auto a = fx_->get("res=" + c.res + "&k=nb&n=shard_0001/note1", h);
    std::string log = GetCapturedStderr();
    EXPECT_EQ(a.status, c.status) << c.res << " " << c.range;
    EXPECT_EQ(headers_of(a), c.headers) << c.res << " " << c.range;
    EXPECT_EQ(a.body.size(), c.body) << c.res << " " << c.range;
    if (c.status == 500) {
      EXPECT_EQ(answer_text(a), "Decrypt Error");
      // A header that cannot be opened takes the whole-file path and its line.
      const bool range_line = c.res == "flipped.bin" && !c.range.empty();
      // The flipped file's header still opens, so with a range the failure is met while reading
      // the range and gets the RANGE line; without one it gets the plain line.
      EXPECT_NE(log.find(range_line ? "[RESOURCE-500-RANGE] path=" : "[RESOURCE-500] path="), std::string::npos) << log;
      EXPECT_NE(log.find("| notebook_id=nb | err="), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "") << c.res;
    }
  }
  // The bytes are the content's own.
  auto part = fx_->get("res=big.bin&k=nb&n=shard_0001/note1", {{"range", "bytes=1048570-1048580"}});
  auto whole = testing::vault_pattern(10485760);
  // Only as many bytes as the part holds are compared. Its length of 11 is pinned by the same
  // range in the table above.
  EXPECT_TRUE(std::equal(part.body.begin(), part.body.end(), whole.begin() + 1048570));
}

// These requests end without a file being served. Each row fixes the status, the fixed body text
// for it and the exact log line.
TEST_F(VaultTest, HandlerRefusals) {
  const std::string p_small = (fx_->data / "res_0001" / "small.png").string();
  const std::string outside = (fx_->tmp / "vault" / "outside.png").string();
  const std::string missing = (fx_->data / "res_0001" / "nothere.png").string();
  // This id gets a key but no root, so its request passes the key check and is stopped at the
  // missing root.
  fx_->unlock("noroot");
  struct Case {
    std::string query;
    int status;
    std::string log;  // the line written, empty for none
  };
  // The forbidden paths are logged in canonical form, so the ".." row and the direct one log the
  // same file. A decoded %00 stays in the path and in the log; were the path cut there, the
  // existing small.png would be found instead of a 404.
  const Case cases[] = {
      {"", 400, ""},
      {"res=small.png", 400, ""},
      {"k=nb", 400, ""},
      {"k=nb&n=shard_0001/note1", 400, ""},
      {"res=nothere.png&k=nb", 404, "[RESOURCE-404] res=nothere.png | notebook_id=nb\n"},
      {"res=small.png&k=unknown", 404, "[RESOURCE-404] res=small.png | notebook_id=unknown\n"},
      // The key comes first: a locked notebook says nothing about its files.
      {"p=" + missing + "&k=locked", 403, ""},
      {"p=" + p_small + "&k=locked", 403, ""},
      {"p=" + missing + "&k=nb", 404, "[RESOURCE-404] path=" + missing + " | notebook_id=nb\n"},
      {"p=" + p_small + "&k=noroot", 403,
       "[RESOURCE-FORBIDDEN] path=" + p_small + " notebook_id=noroot reason=root-not-registered\n"},
      {"p=" + outside + "&k=nb", 403,
       "[RESOURCE-FORBIDDEN] path=" + fs::canonical(outside).string() + " notebook_id=nb\n"},
      {"p=" + fx_->root.string() + "/../outside.png&k=nb", 403,
       "[RESOURCE-FORBIDDEN] path=" + fs::canonical(outside).string() + " notebook_id=nb\n"},
      {"p=" + p_small + "%00.txt&k=nb", 404,
       "[RESOURCE-404] path=" + p_small + std::string(1, '\0') + ".txt | notebook_id=nb\n"},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    auto a = fx_->get(c.query);
    EXPECT_EQ(GetCapturedStderr(), c.log) << c.query;
    EXPECT_EQ(a.status, c.status) << c.query;
    const std::string body = c.status == 400 ? "Bad Request" : c.status == 403 ? "Forbidden" : "Not Found";
    EXPECT_EQ(answer_text(a), body) << c.query;
    // A 400 answer carries no Cache-Control, while 403 and 404 do.
    EXPECT_EQ(headers_of(a), c.status == 400 ? "Access-Control-Allow-Origin: *"
                                             : "Access-Control-Allow-Origin: *; Cache-Control: no-store")
        << c.query;
  }
}

TEST_F(VaultTest, FindsFiles) {
  const std::string note = "shard_0001/note1";
  const std::string inside = fx_->data.string() + "/res_0001/../res_0001/small.png";
  struct Case {
    std::string query;
    int status;
  };
  // A notebook without a registered root, such as nb2, yields 404. The three malformed n values do
  // not fail the request; the file is still found. When both p and res are given, p decides, so
  // the row naming nothere.png still answers 200.
  const Case cases[] = {
      {"res=small.png&k=nb&n=" + note, 200},
      {"k=nb&k=nb2&res=small.png", 404},  // the later k wins
      {"res=small.png&k=nb", 200},        // no n: the notebook is scanned
      {"res=small.png&k=nb&n=shard_/abc", 200},
      {"res=small.png&k=nb&n=shard_0001/a.b", 200},
      {"res=small.png&k=nb&n=shard_0001/abc/", 200},
      {"p=" + inside + "&k=nb", 200},  // ".." that stays inside the root
      {"p=" + inside + "&res=nothere.png&k=nb", 200},
      {"res=../note1/._data/res_0001/small.png&k=nb", 404},  // never scanned for
      {"res=res_0001/small.png&k=nb", 404},
      {"res=..%2Fres_0001%2Fsmall.png&k=nb&n=" + note, 200},  // reached through a well-formed n
  };
  for (const auto& c : cases) {
    CaptureStderr();
    auto a = fx_->get(c.query);
    // Ends the capture and drops the text, as only the status matters here.
    GetCapturedStderr();
    EXPECT_EQ(a.status, c.status) << c.query;
  }
}

TEST_F(VaultTest, FollowsMovedFiles) {
  fs::create_directories(fx_->data / "res_0003");
  fx_->write_chunk(fx_->data / "res_0003" / "moving.png", 10, "image/png");
  // This request has to come before the move, so that there is a remembered place to go stale.
  EXPECT_EQ(fx_->get("res=moving.png&k=nb&n=shard_0001/note1").status, 200);
  // Moved into another numbered folder: the cached place is gone and the file is found again.
  fs::create_directories(fx_->data / "res_0004");
  fs::rename(fx_->data / "res_0003" / "moving.png", fx_->data / "res_0004" / "moving.png");
  EXPECT_EQ(fx_->get("res=moving.png&k=nb&n=shard_0001/note1").status, 200);
  // A requested path in the old folder: found in a sibling numbered folder, then remembered.
  const std::string old_path = (fx_->data / "res_0003" / "moving.png").string();
  EXPECT_EQ(fx_->get("p=" + old_path + "&k=nb").status, 200);
  // Flat fallback: the grandparent's own copy.
  fx_->write_chunk(fx_->data / "flat.png", 10, "image/png");
  // The folder res_0009 is never created; the copy lies directly in the data folder above it.
  EXPECT_EQ(fx_->get("p=" + (fx_->data / "res_0009" / "flat.png").string() + "&k=nb").status, 200);
}

// A request in background mode (the third of its note) leaves nothing of it to the next:
// its answer is made at the lowest priority, and the next note's at the caller's.
TEST_F(VaultTest, BackgroundModeEndsWithItsRequest) {
  // The baseline is read on the test's own thread, which makes the requests.
  const int normal = os::current_thread_nice();
  struct Step {
    const char* note;
    bool background;
  };
  // The fifth step is the fourth request of standby_a, so it is lowered again, while both requests
  // of standby_b stay normal. The names are used by no other test, so their counts start at zero.
  const Step steps[] = {{"standby_a", false}, {"standby_a", false}, {"standby_a", true},
                        {"standby_b", false}, {"standby_a", true},  {"standby_b", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.note);
    // The callback shares ownership of the promise, so set_value can finish on the worker even
    // after get() has returned here.
    auto done = std::make_shared<std::promise<std::pair<int, int>>>();
    auto seen = done->get_future();
    handle_vault_protocol(fx_->states,
                          {std::string("vault://localhost/resource?res=small.png&k=nb&n=shard_0001/") + step.note, {}},
                          [done](shell::SchemeAnswer a) {
                            // The priority is read inside the callback because it belongs to the
                            // thread that gives the answer.
                            done->set_value({a.status, os::current_thread_nice()});
                          });
    const auto [status, nice] = seen.get();
    EXPECT_EQ(status, 200);
    if (step.background) {
      // 19 is the highest nice value on Linux, hence the lowest priority.
      EXPECT_EQ(nice, 19);
    } else {
      EXPECT_EQ(nice, normal);
    }
  }
}

TEST_F(VaultTest, InternalFaultsAnswer500) {
  const std::string query = "res=small.png&k=nb&n=shard_0001/note1";
  os::arm_fault("vault.spawn_worker", os::FaultAction::kFail);
  CaptureStderr();
  auto a = fx_->get(query);
  std::string log = GetCapturedStderr();
  // Disarmed before the next request, which must reach its worker or fail for its own reason.
  os::disarm_all_faults();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(headers_of(a), "Access-Control-Allow-Origin: *");
  EXPECT_NE(log.find("failed to spawn thread"), std::string::npos) << log;

  // A separate fixture, because a poisoned key index in the shared one would make the other tests'
  // requests fail as well.
  VaultFixture poisoned;
  poisoned.states.get<keys::NotebookKeyIndex>().state.poison();
  CaptureStderr();
  a = poisoned.get(query);
  log = GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(headers_of(a), "Access-Control-Allow-Origin: *");
  EXPECT_NE(log.find("mutex poisoned: NotebookKeyIndex"), std::string::npos) << log;
}

// The program's end waits for an answer a worker is still to give, and for the worker to
// let go of its responder, which holds the host's side of the request.
TEST_F(VaultTest, TheEndWaitsForAnswersStillToCome) {
  std::atomic_flag end_waits;
  os::arm_fault_action("vault.end_waits", [&end_waits] {
    end_waits.test_and_set();
    end_waits.notify_all();
  });
  // The worker is held just before answering until the end has begun to wait, so the answer is
  // certain to be outstanding at that moment.
  os::arm_fault_action("vault.answer", [&end_waits] { end_waits.wait(false); });
  std::atomic<int> status{0};
  auto host_side = std::make_shared<int>(0);
  // The shared pointer is moved into the callback below, so this weak one expires only when the
  // last copy of the callback is gone.
  std::weak_ptr<int> held = host_side;
  handle_vault_protocol(fx_->states, {"vault://localhost/resource?res=small.png&k=nb&n=shard_0001/note1", {}},
                        [&status, host_side = std::move(host_side)](shell::SchemeAnswer a) { status = a.status; });
  wait_for_vault_answers();
  // The armed actions refer to the local flag, so they must be gone before it is.
  os::disarm_all_faults();
  EXPECT_EQ(status, 200);
  // Checked without polling: the wait must not return until the callback has been destroyed, not
  // merely called.
  EXPECT_TRUE(held.expired());
  wait_for_vault_answers();  // with none outstanding it returns at once
}

// Copies of a responder share one answer: the first call wins, and if no copy was called, the
// fallback goes out when the last is destroyed.
TEST(VaultResponder, AnswersOnce) {
  std::vector<int> seen;
  {
    shell::SchemeAnswer dropped;
    dropped.status = 500;
    auto r = shell::once_responder([&](shell::SchemeAnswer a) { seen.push_back(a.status); }, dropped);
    auto copy = r;
    copy({200, {}, {}});
    // Ignored, since the copy has already answered 200; the end of the scope sends no fallback
    // either.
    r({404, {}, {}});
  }
  {
    shell::SchemeAnswer dropped;
    dropped.status = 500;
    // Never called, so leaving the scope sends the fallback 500.
    auto r = shell::once_responder([&](shell::SchemeAnswer a) { seen.push_back(a.status); }, dropped);
  }
  EXPECT_EQ(seen, (std::vector<int>{200, 500}));
}

}  // namespace
}  // namespace quillmar::resources
