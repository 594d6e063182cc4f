// The key commands behind the real dispatcher and runtime: creation, the unlock paths,
// password change, recovery reissue, candidates, the lineage MAC, revocation, the PIN
// hash, the guards, failed blocking steps, poisoned registries and what never leaks.
// Argon2id at the notebook cost (64 MiB) is the slow part: material is made once and
// reused wherever a test does not need a fresh derivation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>

#include "key_states.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/keys/commands.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/pending_recovery.h"
#include "quillmar/keys/pin_hash.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::keys {
namespace {

using quillmar::testing::TempDir;

// The key states and the key commands behind a dispatcher, in one temporary data folder.
struct KeyApp {
  // The order matters: the states are registered before the AppHandle is built on them, and the
  // command table is filled before the dispatcher gets it. An empty data_dir means the app's own
  // temporary folder; a test passes another one when it wants to prepare the files in it, or make
  // it unusable.
  explicit KeyApp(const std::string& data_dir = "") {
    manage_key_states(states);
    app = std::make_unique<shell::AppHandle>(host, runtime, states, data_dir.empty() ? dir.str() : data_dir);
    register_keys_commands(table);
    dispatcher = std::make_unique<shell::Dispatcher>(*app, table);
  }
  // A reply is sent before the dispatcher finishes its bookkeeping of the call.
  ~KeyApp() { dispatcher->wait_idle(); }
  // The reply text, or "err:" and the error text.
  std::string call(const std::string& window, const std::string& name, const Json& args) {
    // The promise is shared with the respond callback. f.get() can return while set_value is still
    // finishing on another thread, so the callback's own reference keeps the promise alive after
    // this call has returned. A second reply to the same message would throw, since a promise
    // takes one value.
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    shell::CommandMessage m;
    m.name = name;
    m.args = args;
    m.window = window;
    m.respond = [p](bool ok, const std::string& t) { p->set_value((ok ? "" : "err:") + t); };
    dispatcher->dispatch(std::move(m));
    return f.get();
  }
  // For calls that must succeed. An error reply fails the test and gives a null Json, so the error
  // text is not handed to the parser.
  Json ok_json(const std::string& window, const std::string& name, const Json& args) {
    std::string r = call(window, name, args);
    EXPECT_FALSE(r.starts_with("err:")) << name << ": " << r;
    return r.starts_with("err:") ? Json() : Json::parse(r);
  }
  template <class T>
  T& state() {
    return states.get<T>();
  }

  // Members are destroyed from the bottom up: the dispatcher first, then the table, the app
  // handle, the runtime and the states. The folder is declared first and so outlasts everything
  // that may write into it. Keep this order when adding a member.
  TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  shell::StateRegistry states;
  shell::Runtime runtime{2, 4};  // joined before the states it works on go away
  std::unique_ptr<shell::AppHandle> app;
  shell::CommandTable table;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

// The same costs the creation command reports for a new key; m_cost counts KiB, so 65536 is 64
// MiB. The tests use them where the costs must be acceptable and the answer has to come from some
// other check.
const Json kParams = {{"m_cost", 65536}, {"t_cost", 3}, {"p_cost", 4}};
constexpr char kPassword[] = "correct horse battery";

// One notebook key made through the creation command, with its recovery display.
struct Created {
  Json record;
  std::string display;
};
// The static is filled on the first call, and later tests reuse it. The display has to be taken
// inside the same KeyApp, because it waits in that app's state under the token. That app is gone
// when the lambda returns, so each later KeyApp starts with no registered key and gets this one
// back only through an unlock command.
const Created& created_once() {
  static Created c = [] {
    KeyApp a;
    Created out;
    out.record = a.ok_json("main", "create_and_register_notebook_key", {{"notebookId", "nb"}, {"password", kPassword}});
    out.display = a.ok_json("main", "take_pending_recovery_key",
                            {{"token", out.record["recovery_display_token"]}, {"notebookId", "nb"}})
                      .get<std::string>();
    return out;
  }();
  return c;
}

// The display is a parameter so that tests can pass it misspelled, shortened or typed differently,
// while the wrap and the verify blob stay those of the shared record. A test with a reissued
// recovery key must replace recoveryWrappedKey as well.
Json recovery_unlock_args(const std::string& notebook_id, const std::string& display) {
  const Json& r = created_once().record;
  return {{"notebookId", notebook_id},
          {"recoveryKeyDisplay", display},
          {"recoveryWrappedKey", r["recovery_wrapped_key"]},
          {"verifyBlob", r["verify_blob"]}};
}

Json password_unlock_args(const std::string& password) {
  const Json& r = created_once().record;
  return {{"notebookId", "nb"},
          {"password", password},
          {"saltHex", r["salt"]},
          {"argon2Params", r["argon2_params"]},
          {"passwordWrappedKey", r["password_wrapped_key"]},
          {"verifyBlob", r["verify_blob"]}};
}

// The length counts digits, not bytes: 32 digits are 16 bytes, 24 are the 12 bytes of a nonce, and
// 64 are 32 bytes.
bool is_lower_hex(const std::string& s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Eight groups of eight upper-case hex digits joined by "-".
bool is_recovery_display(const std::string& s) {
  // 8 groups of 8 digits and 7 dashes make 64 + 7 = 71 characters. Each group with its dash takes
  // 9 places, so the dashes stand where i % 9 is 8: at 8, 17, 26 and so on up to 62. The last
  // group has no dash, as 71 is already past the end.
  if (s.size() != 71) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = i % 9 == 8 ? c == '-' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Gives the key in the plain hex form it would have if it slipped into a reply. The cast to
// unsigned char is needed because std::tolower is undefined for negative values other than EOF.
std::string lowered_without_dashes(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(KeyCommands, CreationAnswersTheRecordAndParksTheRecoveryDisplay) {
  KeyApp a;
  std::string text = a.call("main", "create_and_register_notebook_key", {{"notebookId", "fresh"}, {"password", "pw"}});
  ASSERT_FALSE(text.starts_with("err:")) << text;
  // Keys in the record's order; the new-key costs always.
  Json record = Json::parse(text);
  const char* in_order[] = {"{\"salt\":\"",
                            ",\"argon2_params\":{\"m_cost\":65536,\"t_cost\":3,\"p_cost\":4},",
                            "\"password_wrapped_key\":{\"nonce\":\"",
                            "\"recovery_wrapped_key\":{\"nonce\":\"",
                            "\"verify_blob\":{\"nonce\":\"",
                            "\"recovery_display_token\":\""};
  // Each search starts where the previous piece was found, so a piece that comes too early in the
  // text counts as missing. After a miss the position stays put, and the remaining pieces are
  // still checked and reported. The raw text is searched because the parsed object would not show
  // the order in which the keys were written.
  std::size_t at = 0;
  for (const char* piece : in_order) {
    std::size_t found = text.find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece << " in " << text;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(text.find("{\"salt\""), 0u);
  EXPECT_TRUE(is_lower_hex(record["salt"].get<std::string>(), 32));
  EXPECT_TRUE(is_lower_hex(record["recovery_display_token"].get<std::string>(), 32));
  EXPECT_TRUE(is_lower_hex(record["password_wrapped_key"]["nonce"].get<std::string>(), 24));
  // The exact count makes the test fail if a further field, such as the display itself, is ever
  // added to the reply.
  EXPECT_EQ(record.size(), 6u);
  Json take = {{"token", record["recovery_display_token"]}, {"notebookId", "fresh"}};
  // Only the window that created the key may take the display. The refused attempt does not use
  // the token up: the same arguments succeed from "main" right after.
  EXPECT_EQ(a.call("note-1", "take_pending_recovery_key", take), "err:pending_recovery_window_mismatch");
  std::string display = a.ok_json("main", "take_pending_recovery_key", take).get<std::string>();
  EXPECT_TRUE(is_recovery_display(display)) << display;
  // The reply may carry neither the whole key in plain hex nor the first group as the display
  // spells it.
  EXPECT_EQ(text.find(lowered_without_dashes(display)), std::string::npos);
  EXPECT_EQ(text.find(display.substr(0, 8)), std::string::npos);
  EXPECT_EQ(a.call("main", "notebook_key_holders", Json::object()), R"([{"notebook_id":"fresh","labels":["main"]}])");
  // A second creation is refused and leaves no display waiting.
  EXPECT_EQ(a.call("main", "create_and_register_notebook_key", {{"notebookId", "fresh"}, {"password", "pw"}}),
            "err:notebook_key_already_registered");
  EXPECT_EQ(a.call("main", "list_pending_recovery_displays", Json::object()), "[]");
}

TEST(KeyCommands, RecoveryDisplayUnlocksAndLineageMacRoundTrips) {
  const Created& c = created_once();
  KeyApp a;
  EXPECT_EQ(a.call("main", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)), "null");
  // The display as typed differently (lower case, no dashes, spaces) reads back the same key.
  std::string typed = " " + lowered_without_dashes(c.display).insert(16, " ") + " ";
  EXPECT_EQ(a.call("note-1", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", typed)), "null");
  EXPECT_EQ(a.call("main", "notebook_key_holders", Json::object()),
            R"([{"notebook_id":"nb","labels":["main","note-1"]}])");
  // Swaps the first digit for a different one that is still valid hex, so the refusal comes from a
  // key that does not open the wrap and not from the format check.
  std::string wrong = c.display;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(a.call("note-2", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", wrong)),
            "err:リカバリーキーが正しくありません");
  // "ABCD" is valid hex but gives only two bytes, so the length is refused. "XYZ0" below is just
  // as short but is not hex, and it gets the format error: decoding comes before the length check.
  EXPECT_EQ(a.call("note-2", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", "ABCD")),
            "err:リカバリーキーは32バイトである必要があります");
  EXPECT_EQ(a.call("note-2", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", "XYZ0")),
            "err:リカバリーキーの形式が正しくありません");

  // The lineage names the wrap by its nonce: "cur" repeats the nonce of the password wrap in the
  // same info. The MAC commands work on this pair, so a test that changes one of them changes what
  // the lineage says about the wrap.
  const Json& wrap = c.record["password_wrapped_key"];
  Json info = {{"encryption", {{"password_wrapped_key", wrap}}},
               {"keyWrapLineage", {{"v", 1}, {"password", {{"cur", wrap["nonce"]}, {"ancestors", {"00aa", "00bb"}}}}}}};
  Json args = {{"notebookId", "nb"}, {"info", info}, {"field", "password"}};
  // "note-1" holds the key by now, so it is refused for being the wrong window and not for lack of
  // a key. Verifying is open to it, as the next steps show.
  EXPECT_EQ(a.call("note-1", "key_wrap_lineage_mac", args), "err:not_main");
  std::string mac = a.ok_json("main", "key_wrap_lineage_mac", args).get<std::string>();
  EXPECT_TRUE(is_lower_hex(mac, 64)) << mac;
  args["info"]["keyWrapLineage"]["password"]["mac"] = mac;
  EXPECT_EQ(a.call("note-1", "verify_key_wrap_lineage_mac", args), "\"verified\"");
  // The order of the ancestors is part of what the MAC covers: the same two entries swapped no
  // longer match.
  Json reordered = args;
  reordered["info"]["keyWrapLineage"]["password"]["ancestors"] = {"00bb", "00aa"};
  EXPECT_EQ(a.call("note-1", "verify_key_wrap_lineage_mac", reordered), "\"mismatch\"");
  // A lineage with another version gets no MAC, and checking it answers "unauthenticated" although
  // a mac field is present. That differs from "mismatch", which is the answer for a well-formed
  // lineage whose MAC does not fit.
  Json inconsistent = args;
  inconsistent["info"]["keyWrapLineage"]["v"] = 2;
  EXPECT_EQ(a.call("main", "key_wrap_lineage_mac", inconsistent), "null");
  EXPECT_EQ(a.call("main", "verify_key_wrap_lineage_mac", inconsistent), "\"unauthenticated\"");
  // The field name is compared with its case. It has to be set back before the next step, which is
  // about an id with no registered key.
  args["field"] = "Password";
  EXPECT_EQ(a.call("main", "verify_key_wrap_lineage_mac", args), "err:invalid_key_wrap_lineage_field");
  args["field"] = "password";
  args["notebookId"] = "other";
  EXPECT_EQ(a.call("main", "key_wrap_lineage_mac", args), "err:notebook_key_unresolved");

  // Candidate recovery unlocks: without a recheck only checkOnly can open.
  const Json& rec = c.record["recovery_wrapped_key"];
  // The index counts within the list that opened. In checkOnly the password wrap at 0 does not
  // open with the recovery key and the recovery wrap at 1 does, hence index 1. The same wrap in
  // accept is passed over until lineageRecheck is given.
  Json cand = {{"notebookId", "nb"},
               {"recoveryKeyDisplay", c.display},
               {"verifyBlob", c.record["verify_blob"]},
               {"accept", {rec}},
               {"checkOnly", {wrap, rec}}};
  EXPECT_EQ(a.call("main", "unlock_with_recovery_key_candidates_and_register", cand),
            R"({"accepted":false,"index":1})");
  cand["lineageRecheck"] = {{"mainWrap", rec}};
  EXPECT_EQ(a.call("main", "unlock_with_recovery_key_candidates_and_register", cand), R"({"accepted":true,"index":0})");
  cand["newest"] = {{"index", 0}, {"info", nullptr}};
  cand["allowSuperseded"] = false;
  EXPECT_EQ(a.call("note-3", "unlock_with_recovery_key_superseded_check_and_register", cand),
            R"({"accepted":true,"index":0,"superseded":false})");
}

TEST(KeyCommands, PasswordChangeReissueAndCandidateCheck) {
  const Created& c = created_once();
  KeyApp a;
  const Json& r = c.record;
  Json change = {{"oldPassword", "not it"},
                 {"newPassword", "new horse"},
                 {"saltHex", r["salt"]},
                 {"argon2Params", r["argon2_params"]},
                 {"passwordWrappedKey", r["password_wrapped_key"]},
                 {"verifyBlob", r["verify_blob"]}};
  EXPECT_EQ(a.call("main", "change_notebook_password", change), "err:現在のパスワードが正しくありません");
  change["oldPassword"] = kPassword;
  Json changed = a.ok_json("main", "change_notebook_password", change);
  ASSERT_EQ(changed.size(), 1u);
  // The reply carries no salt or costs, so the new password is used with the old ones from the
  // record: every later call in this test passes r["salt"] and r["argon2_params"]. The nonce must
  // differ, which shows that the key was wrapped again.
  const Json& new_wrap = changed["new_password_wrapped_key"];
  EXPECT_NE(new_wrap["nonce"], r["password_wrapped_key"]["nonce"]);
  // The command is stateless: nothing got registered.
  EXPECT_EQ(a.call("main", "notebook_key_holders", Json::object()), "[]");

  Json check = {{"notebookId", "nb"},
                {"password", "new horse"},
                {"saltHex", r["salt"]},
                {"argon2Params", r["argon2_params"]},
                {"candidates", {r["password_wrapped_key"], new_wrap}}};
  // The check compares against the registered key, so without one it has nothing to answer with.
  // The unlock below uses the recovery display, which the password change did not touch.
  EXPECT_EQ(a.call("main", "check_password_key_wrap_candidates", check), "err:notebook_key_unresolved");
  ASSERT_EQ(a.call("main", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)), "null");
  // The new password opens only the new wrap, and it holds the registered key.
  EXPECT_EQ(a.call("main", "check_password_key_wrap_candidates", check), "1");

  // "note-5" has not unlocked the notebook itself; it is enough that "main" holds the key and that
  // the password opens the given wrap. The new display waits for the window that asked for it, so
  // "note-5" also has to take it.
  Json regen = {{"notebookId", "nb"},
                {"password", "new horse"},
                {"saltHex", r["salt"]},
                {"argon2Params", r["argon2_params"]},
                {"passwordWrappedKey", new_wrap}};
  Json regenerated = a.ok_json("note-5", "regenerate_recovery_key_by_notebook", regen);
  std::string display = a.ok_json("note-5", "take_pending_recovery_key",
                                  {{"token", regenerated["recovery_display_token"]}, {"notebookId", "nb"}})
                            .get<std::string>();
  EXPECT_NE(display, c.display);
  // The new display belongs to the new recovery wrap, so that field is replaced. The verify blob
  // stays the old one, because the notebook key itself has not changed.
  Json unlock = recovery_unlock_args("nb", display);
  unlock["recoveryWrappedKey"] = regenerated["recovery_wrapped_key"];
  EXPECT_EQ(a.call("note-6", "unlock_with_recovery_key_and_register", unlock), "null");
  // The candidate unlocks by password: without a recheck only checkOnly tells; with the new
  // wrap as the main one it unlocks at its place in `accept`.
  Json superseded = {{"notebookId", "nb"},
                     {"password", "new horse"},
                     {"saltHex", r["salt"]},
                     {"argon2Params", r["argon2_params"]},
                     {"verifyBlob", r["verify_blob"]},
                     {"accept", {new_wrap}},
                     {"checkOnly", {new_wrap}},
                     {"newest", {{"index", 0}, {"info", nullptr}}}};
  EXPECT_EQ(a.call("note-7", "unlock_with_password_superseded_check_and_register", superseded),
            R"({"accepted":false,"index":0,"superseded":false})");
  // With "new horse" the old wrap at 0 does not open and the new one at 1 does, so the answer is
  // index 1. checkOnly is emptied to leave accept as the only list that can give an index.
  Json cand = superseded;
  cand["accept"] = {r["password_wrapped_key"], new_wrap};
  cand["checkOnly"] = Json::array();
  cand["lineageRecheck"] = {{"mainWrap", new_wrap}};
  EXPECT_EQ(a.call("note-7", "unlock_with_password_candidates_and_register", cand), R"({"accepted":true,"index":1})");
  // Three hex digits cannot be whole bytes. The unusable salt is reported with the same text as a
  // wrong password, not with one of its own.
  regen["saltHex"] = "abc";
  EXPECT_EQ(a.call("note-5", "regenerate_recovery_key_by_notebook", regen), "err:recovery_reissue_password_wrong");
}

TEST(KeyCommands, GuardsAnswerBeforeAnyDerivation) {
  const Created& c = created_once();
  KeyApp a;
  const Json& r = c.record;
  // 257 characters of three bytes each make 771 bytes. The id is refused with the same error as an
  // empty one.
  std::string long_id;
  for (int i = 0; i < 257; ++i) long_id += "\xe3\x81\x82";  // one three-byte character each
  Json nineteen = Json::array();
  for (int i = 0; i < 19; ++i) nineteen.push_back(r["password_wrapped_key"]);
  Json bad_params = {{"m_cost", 65536}, {"t_cost", 13}, {"p_cost", 1}};
  Json pw = password_unlock_args(kPassword);
  Json pw_bad_params = pw;
  pw_bad_params["argon2Params"] = bad_params;
  Json cand = pw;
  cand.erase("passwordWrappedKey");
  // accept stays empty and all nineteen entries sit in checkOnly, so the case shows that checkOnly
  // alone can go over the limit.
  cand["accept"] = Json::array();
  cand["checkOnly"] = nineteen;
  cand["newest"] = {{"index", 0}, {"info", nullptr}};
  struct Case {
    const char* command;
    Json args;
    const char* answer;
  };
  // The answers also fix the order of the checks. No key is registered here, yet
  // check_password_key_wrap_candidates reports the limit, so it counts the candidates before it
  // looks the key up. The reissue gets costs that are out of range and still answers
  // notebook_key_unresolved, so there the lookup comes first. Moving a check in a command changes
  // which error the caller sees.
  const Case cases[] = {
      {"create_and_register_notebook_key", {{"notebookId", long_id}, {"password", "x"}}, "err:invalid_notebook_id"},
      {"create_and_register_notebook_key", {{"notebookId", ""}, {"password", "x"}}, "err:invalid_notebook_id"},
      {"unlock_with_password_and_register", pw_bad_params, "err:notebook_kdf_params_out_of_range"},
      {"unlock_with_password_candidates_and_register", cand, "err:key_wrap_candidates_limit"},
      {"unlock_with_password_superseded_check_and_register", cand, "err:key_wrap_candidates_limit"},
      {"check_password_key_wrap_candidates",
       {{"notebookId", "nb"},
        {"password", "x"},
        {"saltHex", "00"},
        {"argon2Params", kParams},
        {"candidates", nineteen}},
       "err:key_wrap_candidates_limit"},
      {"regenerate_recovery_key_by_notebook",
       {{"notebookId", "nb"},
        {"password", "x"},
        {"saltHex", "00"},
        {"argon2Params", bad_params},
        {"passwordWrappedKey", r["password_wrapped_key"]}},
       "err:notebook_key_unresolved"},
      {"change_notebook_password",
       Json({{"oldPassword", "a"},
             {"newPassword", "b"},
             {"saltHex", "00"},
             {"argon2Params", bad_params},
             {"passwordWrappedKey", r["password_wrapped_key"]},
             {"verifyBlob", r["verify_blob"]}}),
       "err:notebook_kdf_params_out_of_range"},
      {"unlock_with_password_and_register",
       {{"notebookId", "nb"}},
       "err:invalid args `password` for command `unlock_with_password_and_register`: command "
       "unlock_with_password_and_register missing required key password"},
      {"notes_db_revoke_key_after_mismatch",
       {{"notebookPath", "/x"}, {"notebookId", "nb"}},
       "err:key_mismatch_verdict_missing"},
  };
  for (const auto& k : cases) EXPECT_EQ(a.call("main", k.command, k.args), k.answer) << k.command;

  // A window issued three displays this minute is refused before any key is made or reissued.
  for (int i = 0; i < 3; ++i) {
    // The displays are put straight into the state, which fills the window's allowance without
    // making three real keys.
    ASSERT_TRUE(issue_pending_recovery(a.state<PendingRecoveryDisplay>(), "note-9", "x" + std::to_string(i),
                                       SecretBytes::from_text(std::string("D")))
                    .ok());
  }
  EXPECT_EQ(a.call("note-9", "create_and_register_notebook_key", {{"notebookId", "n9"}, {"password", "x"}}),
            "err:pending_recovery_limit_rate");
  // The key has to be registered first, or the reissue would stop at notebook_key_unresolved and
  // never show the rate limit. The salt and the password here are made up, as the answer must come
  // before they are used.
  ASSERT_EQ(a.call("main", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)), "null");
  EXPECT_EQ(a.call("note-9", "regenerate_recovery_key_by_notebook",
                   {{"notebookId", "nb"},
                    {"password", "x"},
                    {"saltHex", "00"},
                    {"argon2Params", kParams},
                    {"passwordWrappedKey", r["password_wrapped_key"]}}),
            "err:pending_recovery_limit_rate");
}

TEST(KeyCommands, SecretsNeverReachAnErrorOrALogLine) {
  const Created& c = created_once();
  KeyApp a;
  ::testing::internal::CaptureStderr();
  std::vector<std::string> replies;
  Json numeric_pw = password_unlock_args(kPassword);
  // A number where a string is expected makes argument parsing fail, and the error must name the
  // type without quoting the value. Each number is different and long enough that finding it in a
  // reply or the log points to one call.
  numeric_pw["password"] = 31415926;
  replies.push_back(a.call("main", "unlock_with_password_and_register", numeric_pw));
  replies.push_back(a.call("main", "hash_pin_argon2", {{"pin", 27182818}}));
  replies.push_back(a.call("main", "verify_pin_argon2", {{"pin", 16180339}, {"storedHash", "00"}}));
  replies.push_back(a.call("main", "unlock_with_password_and_register", password_unlock_args("hunter2-secret")));
  // Faults are armed for the whole process and not for one KeyApp, so they have to be disarmed
  // before the test ends or later tests would fail in their blocking steps too.
  os::arm_fault("keys.blocking_step", os::FaultAction::kFail);
  replies.push_back(a.call("main", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)));
  os::disarm_all_faults();
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(replies[0],
            "err:invalid args `password` for command `unlock_with_password_and_register`: invalid type: integer, "
            "expected a string");
  EXPECT_EQ(replies[1],
            "err:invalid args `pin` for command `hash_pin_argon2`: invalid type: integer, expected a string");
  EXPECT_TRUE(replies[2].starts_with("err:invalid args `pin`")) << replies[2];
  EXPECT_EQ(replies[3], "err:パスワードが正しくありません");
  EXPECT_TRUE(replies[4].starts_with("err:key task failed: ")) << replies[4];
  // The first group of the display is searched for on its own, which also catches a message that
  // prints just the start of the key.
  const std::string secrets[] = {
      "31415926", "27182818", "16180339", "hunter2-secret", kPassword, c.display, c.display.substr(0, 8)};
  for (const auto& s : secrets) {
    for (const auto& r : replies) EXPECT_EQ(r.find(s), std::string::npos) << s << " in " << r;
    EXPECT_EQ(log.find(s), std::string::npos) << s << " in the log";
  }
  // None of the five calls may leave a holder behind, not even the last one, whose password
  // material was right but whose blocking step failed.
  EXPECT_EQ(a.call("main", "notebook_key_holders", Json::object()), "[]");
}

TEST(KeyCommands, FailedBlockingStepsAnswerTheirTexts) {
  const Created& c = created_once();
  KeyApp a;
  // The unlock comes before the fault is armed, because it runs through the same blocking step and
  // would fail as well. With the key registered, the candidate check gets past its lookup and
  // reaches the failing step.
  ASSERT_EQ(a.call("main", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)), "null");
  os::arm_fault("keys.blocking_step", os::FaultAction::kFail);
  EXPECT_EQ(a.call("main", "create_and_register_notebook_key", {{"notebookId", "n2"}, {"password", "x"}}),
            "err:key_generation_failed");
  EXPECT_EQ(a.call("main", "check_password_key_wrap_candidates",
                   {{"notebookId", "nb"},
                    {"password", "x"},
                    {"saltHex", "00"},
                    {"argon2Params", kParams},
                    {"candidates", Json::array()}}),
            "err:key_generation_failed");
  // The PIN hash passes on the general task error, while the two commands above replace it with
  // key_generation_failed.
  EXPECT_TRUE(a.call("main", "hash_pin_argon2", {{"pin", "1"}}).starts_with("err:key task failed: "));
  os::disarm_all_faults();
  EXPECT_EQ(a.call("main", "list_pending_recovery_displays", Json::object()), "[]");
}

TEST(KeyCommands, PoisonedRegistryAnswersAnError) {
  const Created& c = created_once();
  struct Case {
    const char* registry;
    const char* command;
    Json args;
  };
  Json mac_args = {{"notebookId", "nb"}, {"info", Json::object()}, {"field", "password"}};
  const Case cases[] = {
      {"PendingRecoveryDisplay", "create_and_register_notebook_key", {{"notebookId", "n"}, {"password", "x"}}},
      {"NotebookKeyIndex", "key_wrap_lineage_mac", mac_args},
      {"NotebookKeyIndex", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)},
      {"MasterKeyBytesCache", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)},
      {"NotebookKeyPins", "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)},
      {"NotebookKeyIndex", "notebook_key_holders", Json::object()},
  };
  // Each case gets its own KeyApp, so a registry poisoned in one case cannot affect the next. The
  // names in the table must be spelled as the error text gives them, since they both select the
  // state and complete the expected answer.
  for (const auto& k : cases) {
    KeyApp a;
    std::string which = k.registry;
    if (which == "PendingRecoveryDisplay") a.state<PendingRecoveryDisplay>().state.poison();
    if (which == "NotebookKeyIndex") a.state<NotebookKeyIndex>().state.poison();
    if (which == "MasterKeyBytesCache") a.state<MasterKeyBytesCache>().state.poison();
    if (which == "NotebookKeyPins") a.state<NotebookKeyPins>().state.poison();
    EXPECT_EQ(a.call("main", k.command, k.args), "err:mutex poisoned: " + which) << k.command;
    // The stop leaves the other registries sound.
    if (which != "NotebookKeyIndex") {
      EXPECT_EQ(a.call("main", "notebook_key_holders", Json::object()), "[]") << which;
    }
  }
}

TEST(KeyCommands, RevocationConsumesTheVerdictAndTellsEveryWindow) {
  const Created& c = created_once();
  KeyApp a;
  auto& verdicts = a.state<KeyMismatchVerdicts>();
  // This first verdict meets a notebook with no registered key: the command answers false and
  // sends no event. A new verdict is recorded below before the key is really revoked.
  ASSERT_TRUE(record_key_mismatch_verdict(verdicts, "/nb", "nb", os::clock().mono_nanos()).ok());
  Json args = {{"notebookPath", "/nb"}, {"notebookId", "nb"}};
  EXPECT_EQ(a.call("main", "notes_db_revoke_key_after_mismatch", args), "false");
  EXPECT_EQ(a.out.str(), "");
  for (const char* w : {"main", "note-1"}) {
    ASSERT_EQ(a.call(w, "unlock_with_recovery_key_and_register", recovery_unlock_args("nb", c.display)), "null");
  }
  ASSERT_TRUE(record_key_mismatch_verdict(verdicts, "/nb", "nb", os::clock().mono_nanos()).ok());
  // A verdict belongs to its path as well as to its id. The call for another path is refused and
  // leaves the verdict for "/nb" in place, which the next call then uses.
  EXPECT_EQ(a.call("main", "notes_db_revoke_key_after_mismatch", {{"notebookPath", "/other"}, {"notebookId", "nb"}}),
            "err:key_mismatch_verdict_missing");
  // One window's call takes the key from both holders, "main" included. A single event goes out,
  // addressed to "*" instead of one event for each window.
  EXPECT_EQ(a.call("note-1", "notes_db_revoke_key_after_mismatch", args), "true");
  EXPECT_EQ(a.out.str(), "{\"event\":\"notebook-key-revoked\",\"window\":\"*\",\"payload\":{\"notebookId\":\"nb\"}}\n");
  EXPECT_EQ(a.call("main", "notebook_key_holders", Json::object()), "[]");
  EXPECT_EQ(a.call("main", "notes_db_revoke_key_after_mismatch", args), "err:key_mismatch_verdict_missing");
}

std::string read_text(const std::filesystem::path& p) { return quillmar::testing::read_file(p); }

TEST(PinHash, SaltIsMadeOnceReusedAndReplacedWhenUnusable) {
  KeyApp a;
  std::string h1 = a.ok_json("main", "hash_pin_argon2", {{"pin", "2468"}}).get<std::string>();
  std::string h2 = a.ok_json("main", "hash_pin_argon2", {{"pin", "2468"}}).get<std::string>();
  EXPECT_TRUE(is_lower_hex(h1, 64)) << h1;
  EXPECT_EQ(h1, h2);
  Json file = Json::parse(read_text(a.dir / kPinSaltStore));
  std::string salt = file["pinSalt"].get<std::string>();
  EXPECT_TRUE(is_lower_hex(salt, 32)) << salt;
  EXPECT_EQ(h1.find(salt), std::string::npos);
  EXPECT_EQ(a.call("main", "verify_pin_argon2", {{"pin", "2468"}, {"storedHash", h1}}), "true");
  EXPECT_EQ(a.call("main", "verify_pin_argon2", {{"pin", "2469"}, {"storedHash", h1}}), "false");
  // The stored hash is compared exactly as text: the same digits in upper case do not match, and a
  // hash one digit short answers false and not an error.
  std::string upper = h1;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(a.call("main", "verify_pin_argon2", {{"pin", "2468"}, {"storedHash", upper}}), "false");
  EXPECT_EQ(a.call("main", "verify_pin_argon2", {{"pin", "2468"}, {"storedHash", h1.substr(1)}}), "false");

  // An upper-case salt is used as it is; a number is replaced.
  TempDir upper_dir;
  std::string upper_salt = "00112233445566778899AABBCCDDEEFF";
  quillmar::testing::write_file(upper_dir / kPinSaltStore, "{\"pinSalt\":\"" + upper_salt + "\"}");
  KeyApp b(upper_dir.str());
  std::string hb = b.ok_json("main", "hash_pin_argon2", {{"pin", "2468"}}).get<std::string>();
  EXPECT_NE(hb, h1);
  // The file must be the same to the byte, so the salt was neither rewritten in lower case nor
  // saved again.
  EXPECT_EQ(read_text(upper_dir / kPinSaltStore), "{\"pinSalt\":\"" + upper_salt + "\"}");
  quillmar::testing::write_file(upper_dir / kPinSaltStore, "{\"pinSalt\":12}");
  // A new app is built so that the store is read from the changed file and not from what the
  // earlier app had already loaded. The number is replaced by a fresh salt during the verify call
  // itself, the only command this app runs. hb was made with the former salt, so the right PIN no
  // longer matches it.
  KeyApp d(upper_dir.str());
  EXPECT_EQ(d.call("main", "verify_pin_argon2", {{"pin", "2468"}, {"storedHash", hb}}), "false");
  EXPECT_TRUE(is_lower_hex(Json::parse(read_text(upper_dir / kPinSaltStore))["pinSalt"].get<std::string>(), 32));
}

TEST(PinHash, ConcurrentFirstCallsAgreeOnOneSalt) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    KeyApp a;
    // The latch holds the threads back until all eight have arrived, so their first calls overlap
    // as much as possible. Each round uses a new KeyApp, since a folder that already has a salt
    // would leave nothing to race for.
    std::latch start(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto salt = pin_salt(*a.app);
        // Each thread writes only its own element of a vector that is already full size, so no
        // lock is needed. If all calls failed, the eight "error" texts would still be equal; the
        // later check that the stored salt is ok and equals seen[0] rules that out.
        seen[i] = salt.ok() ? std::string(salt->begin(), salt->end()) : "error";
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]) << "round " << round;
    auto stored = pin_salt(*a.app);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(std::string(stored->begin(), stored->end()), seen[0]);
  }
}

TEST(PinHash, ASaltThatCannotBeSavedIsNotKept) {
  TempDir root;
  // "blocker" is an ordinary file, so a data folder beneath it cannot be created and saving the
  // salt has to fail.
  quillmar::testing::write_file(root / "blocker", "");
  KeyApp a((root / "blocker" / "data").string());
  std::string r = a.call("main", "hash_pin_argon2", {{"pin", "1"}});
  EXPECT_TRUE(r.starts_with("err:pin-salt store save error: ")) << r;
  // The salt must not stay in the store's memory either. If it did, the second call would find it
  // and return a hash that no later run could reproduce, because the salt was never written.
  // Instead the second call tries to save again and fails the same way.
  EXPECT_FALSE(a.app->stores().open(kPinSaltStore)->get("pinSalt").has_value());
  EXPECT_TRUE(a.call("main", "hash_pin_argon2", {{"pin", "1"}}).starts_with("err:pin-salt store save error: "));
}

}  // namespace
}  // namespace quillmar::keys
