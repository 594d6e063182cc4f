// The hooks and the shell commands in-process, over a recording host whose event loop is
// the calling thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "hooks.h"
#include "quillmar/app/app.h"
#include "quillmar/app/webview_state.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::app {
namespace {

// Windows as labels; every request is logged as "<what> <label>".
class RecordingHost final : public shell::Host {
 public:
  std::vector<std::string> window_labels() const override {
    // The labels come out sorted and without duplicates because windows_ is a set, so tests can
    // compare the list directly.
    std::lock_guard l(mu_);
    return {windows_.begin(), windows_.end()};
  }
  bool has_window(const std::string& label) const override {
    std::lock_guard l(mu_);
    return windows_.count(label) != 0;
  }
  Status create_window(const shell::WindowOptions& o) override {
    std::lock_guard l(mu_);
    // A label already in use is refused before anything is recorded, so created_ holds just the
    // options of windows that were really added.
    if (!windows_.insert(o.label).second) return Status::AlreadyExists(o.label);
    created_.push_back(o);
    return Status::Ok();
  }
  Status close_window(const std::string& label) override {
    {
      std::lock_guard l(mu_);
      if (windows_.erase(label) == 0) return Status::NotFound(label);
    }
    // The label is already gone and the lock released when the callback runs. Both matter: the
    // hook for "main" closes the other windows, which comes back into this method on the same
    // thread, and std::mutex cannot be locked twice by one thread.
    if (on_destroyed) on_destroyed(label);
    return Status::Ok();
  }
  Status show_window(const std::string& l) override { return record("show " + l, l); }
  Status unminimize_window(const std::string& l) override { return record("unminimize " + l, l); }
  Status focus_window(const std::string& l) override { return record("focus " + l, l); }
  Status set_window_theme(const std::string& l, const std::string& theme) override {
    // The entry carries the theme instead of the label, so a log line proves the window only
    // through record's check that it exists.
    return record("theme " + theme, l);
  }
  void emit(const std::string&, const std::string&, const std::string&) override {}
  // The function runs inline, so its effects are complete on return and a test has no event loop
  // to pump.
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  // The empty label tells record that no window is involved, so the request is logged even when no
  // window is open.
  Status open_external(const std::string& target) override { return record("open " + target, ""); }
  Status reveal(const std::string& path, shell::RevealMode) override { return record("reveal " + path, ""); }
  Result<std::vector<std::string>> pick_files(const shell::FileDialogOptions&) override {
    return Status::Unavailable("none");
  }
  Result<bool> message_dialog(const std::string&, bool, shell::MessageKind) override { return true; }

  std::vector<std::string> take_log() {
    std::lock_guard l(mu_);
    // Taking the log also empties it, so each expectation sees just the requests made since the
    // previous take.
    return std::exchange(log_, {});
  }
  std::vector<shell::WindowOptions> created_;
  std::function<void(const std::string&)> on_destroyed;

 private:
  Status record(std::string entry, const std::string& label) {
    std::lock_guard l(mu_);
    // A request for a window that is not open fails and leaves no entry. An empty log can
    // therefore also mean that a request was made and refused here.
    if (!label.empty() && windows_.count(label) == 0) return Status::NotFound(label);
    log_.push_back(std::move(entry));
    return Status::Ok();
  }
  mutable std::mutex mu_;
  std::set<std::string> windows_;
  std::vector<std::string> log_;
};

class ShellTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so data_, host_, runtime_ and states_ exist before
  // app_ takes them, and table_ before dispatcher_. Keep that order when adding members.
  ShellTest() : app_(host_, runtime_, states_, data_.str()), dispatcher_(app_, table_) {
    register_managed_state(states_);
    register_commands(table_);
    // This joins the fake host to the real hook: a close_window call in a test has run the whole
    // clean-up by the time it returns.
    host_.on_destroyed = [this](const std::string& label) { on_window_destroyed(app_, label); };
  }
  ~ShellTest() override {
    // Tests install lambdas that capture their own locals by reference. Those locals are gone once
    // the test body ends, so the routines are cleared before anything else could call them.
    shell_services().webview = WebViewRoutines{};
    // The runtime is stopped in the destructor body, while the members its tasks may use are still
    // alive.
    runtime_.shutdown();
  }

  // One call from `window`; "ok:<json>" or "err:<text>".
  std::string call(const std::string& name, Json args, const std::string& window = "main") {
    std::string out;
    shell::CommandMessage m;
    m.name = name;
    m.args = std::move(args);
    m.window = window;
    // The reply is written into a local by reference, so call must not return before the command
    // has finished; wait_idle below ensures that. A command that never responded would give an
    // empty string, which matches neither prefix.
    m.respond = [&out](bool ok, const std::string& text) { out = (ok ? "ok:" : "err:") + text; };
    dispatcher_.dispatch(std::move(m));
    dispatcher_.wait_idle();
    return out;
  }

  // ASSERT_TRUE needs a function returning void, and its failure leaves this helper only, not the
  // test that called it.
  void open(const std::string& label) {
    shell::WindowOptions o;
    o.label = label;
    ASSERT_TRUE(host_.create_window(o).ok());
  }

  // Seeds both key stores directly, without an unlock command: the index maps the id to the key
  // and its holders, the cache pairs the same key with 32 filler bytes. Reusing an id replaces its
  // index entry but appends another cache entry, so cached() would then exceed the number of ids.
  void unlock(const std::string& id, const std::string& key, std::set<std::string> holders) {
    (*app_.state<keys::NotebookKeyIndex>().state.lock())->entries[id] = {crypto::SecretBytes::from_text(key),
                                                                         std::move(holders)};
    (*app_.state<keys::MasterKeyBytesCache>().state.lock())
        ->entries.push_back({crypto::SecretBytes::from_text(key), crypto::SecretBytes(crypto::Bytes(32, 0x5A))});
  }
  std::set<std::string> unlocked() {
    std::set<std::string> ids;
    for (const auto& [id, e] : (*app_.state<keys::NotebookKeyIndex>().state.lock())->entries) ids.insert(id);
    return ids;
  }
  // Counts the second store. Tests check it next to unlocked(), since an eviction that cleared the
  // index alone would leave key bytes behind.
  std::size_t cached() { return (*app_.state<keys::MasterKeyBytesCache>().state.lock())->entries.size(); }

  quillmar::testing::TempDir data_;
  RecordingHost host_;
  shell::Runtime runtime_{2, 2};
  shell::StateRegistry states_;
  shell::AppHandle app_;
  shell::CommandTable table_;
  shell::Dispatcher dispatcher_;
};

// The texts differ so that each notebook has its own key in both stores, and evicting one can be
// told from evicting another.
const std::string kKeyA(64, 'a'), kKeyB(64, 'b'), kKeyC(64, 'c');

TEST_F(ShellTest, MainPageLoadWipesEveryKeyOtherPagesKeepThem) {
  open("main");
  open("note-a");
  unlock("nb1", kKeyA, {"main"});
  unlock("nb2", kKeyB, {"note-a"});
  // The loading window is itself the holder of nb2, and still nothing is evicted: reloading a note
  // page does not count as giving up its keys.
  on_page_load_handler(app_, "note-a");
  EXPECT_EQ(unlocked(), (std::set<std::string>{"nb1", "nb2"}));
  // Holders play no part here: nb2 goes too, although note-a, its one holder, is still open.
  on_page_load_handler(app_, "main");
  EXPECT_TRUE(unlocked().empty());
  EXPECT_EQ(cached(), 0u);
  on_page_load_handler(app_, "main");  // on empty state: nothing changes
  EXPECT_TRUE(unlocked().empty());
}

TEST_F(ShellTest, DestroyedWindowEvictsOnlyTheKeysItAloneHeld) {
  open("main");
  open("note-a");
  open("note-b");
  unlock("shared", kKeyA, {"main", "note-a"});
  unlock("alone", kKeyB, {"note-b"});
  unlock("orphan", kKeyC, {});  // held by nobody: left as it is
  ASSERT_TRUE(host_.close_window("note-a").ok());
  ASSERT_TRUE(host_.close_window("note-b").ok());
  // "shared" loses note-a but main still holds it; "alone" loses its last holder and goes. The
  // cache drops from three entries to two.
  EXPECT_EQ(unlocked(), (std::set<std::string>{"shared", "orphan"}));
  EXPECT_EQ(cached(), 2u);
  open("note-c");
  // The cache is back at three entries. By now main is the last holder of "shared" and note-c the
  // one holder of "third".
  unlock("third", std::string(64, 'd'), {"note-c"});
  // Destroying main takes every other window with it, and their keys.
  ASSERT_TRUE(host_.close_window("main").ok());
  // The test closed main alone; note-c was closed by the hook, whose nested close evicted "third".
  // With "shared" gone as well, one cache entry is left, the orphan's.
  EXPECT_TRUE(host_.window_labels().empty());
  EXPECT_EQ(unlocked(), (std::set<std::string>{"orphan"}));
  EXPECT_EQ(cached(), 1u);
}

TEST_F(ShellTest, SuppressionRunsOncePerWindowUntilItFailsOrTheWindowGoes) {
  open("main");
  open("note-x");
  std::vector<std::string> calls;
  Status next = Status::Ok();
  // The routine captures `next` by reference, so later assignments to it change the result of the
  // next run. `calls` counts actual runs, which the reply cannot show: a skipped run answers
  // "ok:null" as well.
  shell_services().webview.disable_browser_accelerator_keys = [&](const std::string& label) {
    calls.push_back(label);
    return next;
  };
  EXPECT_EQ(call("suppress_browser_accelerator_keys", Json::object(), "note-x"), "ok:null");
  EXPECT_EQ(call("suppress_browser_accelerator_keys", Json::object(), "note-x"), "ok:null");
  // Two successful replies but one run: the second call found the label already recorded.
  EXPECT_EQ(calls, (std::vector<std::string>{"note-x"}));
  // A reopened window has a new web view: it gets the setting again.
  ASSERT_TRUE(host_.close_window("note-x").ok());
  open("note-x");
  EXPECT_EQ(call("suppress_browser_accelerator_keys", Json::object(), "note-x"), "ok:null");
  EXPECT_EQ(calls.size(), 2u);
  // A failure leaves the label out, so that the next call retries.
  next = Status::Error("add_AcceleratorKeyPressed failed: nope");
  EXPECT_EQ(call("suppress_browser_accelerator_keys", Json::object(), "main"),
            "err:add_AcceleratorKeyPressed failed: nope");
  next = Status::Ok();
  EXPECT_EQ(call("suppress_browser_accelerator_keys", Json::object(), "main"), "ok:null");
  // Two runs for note-x, one before and one after reopening, and two for main, the failed one and
  // its retry.
  EXPECT_EQ(calls.size(), 4u);
  // Without web views the routine cannot run.
  EXPECT_EQ(call("suppress_clipboard_read_prompt", Json::object(), "main"),
            "err:with_webview failed: this host has no web view");
  // The same error twice shows that the failed attempt was not recorded; otherwise this call would
  // answer "ok:null".
  EXPECT_EQ(call("suppress_clipboard_read_prompt", Json::object(), "main"),
            "err:with_webview failed: this host has no web view");
  // The poisoned lock is reported instead of the web view error, so the state is consulted before
  // the routine is tried.
  app_.state<ClipboardPromptSuppressedState>().labels.poison();
  EXPECT_EQ(call("suppress_clipboard_read_prompt", Json::object(), "main"),
            "err:ClipboardPromptSuppressedState lock poisoned");
}

TEST_F(ShellTest, DragDropTargetsMainWhoeverCalls) {
  std::vector<std::string> calls;
  shell_services().webview.set_allow_external_drop = [&](const std::string& label, bool on) {
    calls.push_back(label + (on ? " on" : " off"));
    return Status::Ok();
  };
  // The routine is installed, yet the missing window is reported first and the routine is not run:
  // `calls` holds nothing from this attempt.
  EXPECT_EQ(call("set_main_window_drag_drop", {{"enabled", true}}), "err:main window not found");
  open("main");
  open("note-1");
  EXPECT_EQ(call("set_main_window_drag_drop", {{"enabled", false}}, "note-1"), "ok:null");
  EXPECT_EQ(call("set_main_window_drag_drop", {{"enabled", false}}, "note-1"), "ok:null");
  // Both calls came from note-1 but name main. The repeated entry shows that, unlike the
  // suppression commands, this one runs each time, even for an unchanged value.
  EXPECT_EQ(calls, (std::vector<std::string>{"main off", "main off"}));
}

TEST_F(ShellTest, ThemeGoesToMainLightOnlyForTheExactText) {
  EXPECT_EQ(call("set_window_theme", {{"theme", "light"}}), "ok:null");  // no main: nothing
  open("main");
  open("note-1");
  // The match is exact and case-sensitive: "Light", the empty text and "system" all give dark, as
  // "dark" does.
  for (const char* t : {"light", "Light", "dark", "", "system"}) {
    EXPECT_EQ(call("set_window_theme", {{"theme", t}}, "note-1"), "ok:null");
  }
  // Five entries for six successful calls: the one made before main existed reached no window.
  EXPECT_EQ(host_.take_log(),
            (std::vector<std::string>{"theme light", "theme dark", "theme dark", "theme dark", "theme dark"}));
  // rfind with position 0 tests for a prefix, so the detail after the colon is left free.
  EXPECT_EQ(
      call("set_window_theme", {{"theme", 1}}).rfind("err:invalid args `theme` for command `set_window_theme`: ", 0),
      0u);
  EXPECT_TRUE(host_.take_log().empty());
}

TEST_F(ShellTest, OpenPathOnlyInsideARegisteredRoot) {
  namespace fs = std::filesystem;
  const fs::path vault = data_ / "vault";
  fs::create_directories(vault / "NB" / "shard_0001" / "note");
  // NB2 begins with the same characters as the root NB, so a plain text prefix test would wrongly
  // let it in. Its refusal below pins the comparison to whole path components.
  fs::create_directories(vault / "NB2");
  fs::create_directory_symlink(vault / "NB", data_ / "via-link");
  // The root is registered in resolved form, and the expected log is built from it, so the test
  // also holds when the temporary directory is itself reached through a link.
  const std::string nb = fs::canonical(vault / "NB").string();
  // With no root registered yet, even an existing folder is refused.
  EXPECT_EQ(call("open_path_in_explorer", {{"path", (vault / "NB").string()}}),
            "err:Vault フォルダ外のパスは開けません");
  (**app_.state<folders::NotebookRootIndex>().roots.lock())["nb"] = nb;
  struct Case {
    fs::path path;
    std::string reply;
  } cases[] = {
      {vault / "NB" / "shard_0001" / "note", "ok:null"}, {vault / "NB", "ok:null"},
      {data_ / "via-link" / "shard_0001", "ok:null"},    {vault / "NB2", "err:Vault フォルダ外のパスは開けません"},
      {vault, "err:Vault フォルダ外のパスは開けません"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("open_path_in_explorer", {{"path", c.path.string()}}), c.reply) << c.path;
  // Only the three accepted paths reach the host. The one given through the link is opened under
  // its resolved name, so what is opened is what was checked.
  EXPECT_EQ(host_.take_log(),
            (std::vector<std::string>{"open " + nb + "/shard_0001/note", "open " + nb, "open " + nb + "/shard_0001"}));
  // This path lies under the root but does not exist, so it fails while being resolved, with a
  // different message from a path outside.
  EXPECT_EQ(call("open_path_in_explorer", {{"path", (vault / "NB" / "missing").string()}}),
            "err:パス解決失敗: No such file or directory (os error 2)");
  app_.state<folders::NotebookRootIndex>().roots.poison();
  EXPECT_EQ(call("open_path_in_explorer", {{"path", nb}}), "err:NotebookRootIndex mutex poisoned");
  EXPECT_TRUE(host_.take_log().empty());
}

TEST_F(ShellTest, ScopeGrantsNeedAbsolutePaths) {
  for (const char* cmd : {"grant_fs_scope", "grant_asset_scope"}) {
    EXPECT_EQ(call(cmd, {{"path", "relative/dir"}}), "err:path must be absolute");
    EXPECT_EQ(call(cmd, {{"path", data_.str()}}), "ok:null");
    // Granting the same directory again is no error, so callers need not remember what they have
    // granted.
    EXPECT_EQ(call(cmd, {{"path", data_.str()}}), "ok:null");
  }
  // The file is created after the grants: a grant on a directory covers what later appears in it.
  quillmar::testing::write_file(data_ / "img.png", "x");
  EXPECT_TRUE(shell_services().asset_scope.allows((data_ / "img.png").string()));
  EXPECT_TRUE(shell_services().fs_scope.allows((data_ / "img.png").string()));
}

TEST_F(ShellTest, SetupOpensMainWithTheStoredPreferences) {
  // A null settings or gate means that the file is not written at all. The other rows show that
  // just the exact values count: "Light" stays dark, the text "yes" does not turn protection on, a
  // number as layout keeps the decorations, and unreadable JSON falls back to the defaults without
  // failing the start-up.
  struct Case {
    const char* settings;
    const char* gate;
    const char* theme;
    bool decorated;
    bool protection;
  } cases[] = {
      {nullptr, nullptr, "dark", true, false},
      {R"({"appTheme":"Light","sidebarLayout":"pinned"})", R"({"data":{"screenCaptureProtection":"yes"}})", "dark",
       true, false},
      {R"({"appTheme":"light","sidebarLayout":"collapsed"})", R"({"data":{"screenCaptureProtection":true}})", "light",
       false, true},
      {R"({"sidebarLayout":7})", R"({"data":{}})", "dark", true, false},
      {"not json", "[1]", "dark", true, false},
  };
  for (const auto& c : cases) {
    quillmar::testing::TempDir dir;
    if (c.settings) quillmar::testing::write_file(dir / "vault-settings.json", c.settings);
    if (c.gate) quillmar::testing::write_file(dir / "gate.json", c.gate);
    RecordingHost host;
    shell::AppHandle app(host, runtime_, states_, dir.str());
    std::vector<std::string> routines;
    // Installed anew in each round, before setup_app, because `routines` is a local of the loop
    // body and the previous lambdas refer to one that no longer exists.
    shell_services().webview.set_content_protection = [&](const std::string& l, bool on) {
      routines.push_back("protect " + l + (on ? " on" : " off"));
      return Status::Ok();
    };
    shell_services().webview.set_allow_external_drop = [&](const std::string& l, bool on) {
      routines.push_back("drop " + l + (on ? " on" : " off"));
      return Status::Ok();
    };
    ASSERT_TRUE(setup_app(app).ok());
    ASSERT_EQ(host.created_.size(), 1u);
    const shell::WindowOptions& w = host.created_[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Quillmar");
    // Packs two sizes into one number, here 12800800, so a single comparison checks both.
    EXPECT_EQ(w.width * 10000 + w.height, 1280 * 10000 + 800);
    EXPECT_EQ(w.min_width * 10000 + w.min_height, 900 * 10000 + 600);
    EXPECT_EQ(w.decorations, c.decorated) << (c.settings ? c.settings : "none");
    EXPECT_EQ(w.theme, c.theme);
    // The theme is also applied to the window after creation, besides being passed in its options,
    // and focus comes last.
    EXPECT_EQ(host.take_log(), (std::vector<std::string>{std::string("theme ") + c.theme, "focus main"}));
    // Protection is set explicitly in both directions: a missing or invalid preference still
    // produces an "off" call.
    EXPECT_EQ(routines,
              (std::vector<std::string>{std::string("protect main ") + (c.protection ? "on" : "off"), "drop main on"}));
    EXPECT_FALSE(setup_app(app).ok());  // "main" exists: creation fails, so does the start-up
  }
  EXPECT_TRUE(shell_services().fs_scope.allows(std::filesystem::temp_directory_path().string()));
}

TEST_F(ShellTest, SecondInstanceBringsMainForward) {
  on_second_instance(app_);
  // Without a main window the hook does nothing; it does not create one.
  EXPECT_TRUE(host_.take_log().empty());
  open("main");
  on_second_instance(app_);
  // The order counts: the window is shown and restored before it is given the focus.
  EXPECT_EQ(host_.take_log(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_EQ(host_.window_labels(), (std::vector<std::string>{"main"}));
}

}  // namespace
}  // namespace quillmar::app
