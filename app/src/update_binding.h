#pragma once
// The page's update operations ("updater|check", "updater|download", "updater|install",
// "updater|download_and_install", "resources|close") over the update service, for every
// host. Network work runs on a thread of its own; each call answers exactly once.
// Installing answers, hands the package to the helper and ends the program with 0; in
// the test hosts the helper is never started: they only say what they would start.
// A check that allows downgrades ("allowDowngrades": true) is refused ("only the settings
// screen may allow a downgrade") unless the calling window, by the label its channel gave,
// is the main window, the only one that shows the settings screen.
// The program's end calls stop() before its host goes: no worker may answer through a
// window, or hold a window's responder, once the window's host is gone.
// Thread safety: call() and stop() from any thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/json.h"
#include "quillmar/shell/command.h"
#include "quillmar/updater/updater.h"

namespace quillmar::app {

struct Options;

// The service's settings for this run: the compiled-in endpoint and key unless a test
// host named others.
updater::UpdaterSettings update_settings(const Options& options);

// The program and its arguments of this run, as a restart starts them again.
std::vector<std::string> restart_command(const Options& options);

// What a test host does in place of starting a program (the install helper, a restart):
// it tells of the argument vector.
using StartNotice = std::function<void(const std::vector<std::string>& argv)>;

// The test hosts' notices: a line "[updater] install: <argv>" on stderr (headless, whose
// stdout is the answers'), and one JSON object a line {"<what>": argv} on stdout (serve,
// whose stdout is the host's own lines).
void tell_on_stderr(const std::vector<std::string>& argv);
StartNotice tell_on_stdout(std::string what);

class UpdateBinding final {
 public:
  // `instead_of_helper` empty: the helper really starts.
  UpdateBinding(updater::UpdaterSettings settings, StartNotice instead_of_helper);
  UpdateBinding(const UpdateBinding&) = delete;
  UpdateBinding& operator=(const UpdateBinding&) = delete;
  ~UpdateBinding();  // stops first

  void call(const std::string& label, const std::string& op, const Json& args, shell::Responder respond);

  // Later calls are refused ("the program is ending"); the transfers under way end (their
  // calls answer Cancelled); then it waits until every worker has answered and let go of
  // its responder. An install that has already answered ends the process meanwhile, with 0,
  // as it would have. Idempotent.
  void stop();

 private:
  void run_worker(const std::string& op, const Json& args, const shell::Responder& respond);
  Status install(std::uint64_t rid, const shell::Responder& respond);

  updater::Updater updater_;
  const StartNotice instead_of_helper_;
  Mutex mu_;
  std::condition_variable workers_done_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int workers_ GUARDED_BY(mu_) = 0;  // started and not yet rid of their responders
};

}  // namespace quillmar::app
