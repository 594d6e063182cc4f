#pragma once
// The page's update operations ("updater|check", "updater|download", "updater|install",
// "updater|download_and_install", "resources|close") over the update service, for every
// host. Network work runs on a thread of its own; each call answers exactly once.
// Installing answers, hands the package to the helper and ends the program with 0; in
// the headless host the helper is not started: its argument vector goes to stderr.
// Thread safety: call() from any thread.

#include <memory>
#include <string>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/shell/command.h"
#include "quillmar/updater/updater.h"

namespace quillmar::app {

struct Options;

// The service's settings for this run: the compiled-in endpoint and key unless a test
// host named others.
updater::UpdaterSettings update_settings(const Options& options);

class UpdateBinding final {
 public:
  UpdateBinding(updater::UpdaterSettings settings, bool start_helper);
  UpdateBinding(const UpdateBinding&) = delete;
  UpdateBinding& operator=(const UpdateBinding&) = delete;

  void call(const std::string& label, const std::string& op, const Json& args, shell::Responder respond);

 private:
  Status install(std::uint64_t rid, const shell::Responder& respond);

  updater::Updater updater_;
  const bool start_helper_;
};

}  // namespace quillmar::app
