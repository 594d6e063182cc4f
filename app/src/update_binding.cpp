#include "update_binding.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "quillmar/app/app.h"
#include "quillmar/config/app_config.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/opener.h"

namespace quillmar::app {
namespace {

std::optional<std::uint64_t> number_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<std::uint64_t> rid_arg(const Json& args) {
  auto rid = number_arg(args, "rid");
  if (!rid) return Status::InvalidArgument("a call of the update service needs a numeric `rid`");
  return *rid;
}

// Headers come as an object or as [name, value] pairs (what a Headers object yields).
updater::CheckOptions check_options(const Json& args) {
  updater::CheckOptions o;
  if (auto h = args.find("headers"); h != args.end()) {
    if (h->is_object()) {
      for (const auto& [k, v] : h->items())
        if (v.is_string()) o.headers.emplace_back(k, v.get<std::string>());
    } else if (h->is_array()) {
      for (const auto& pair : *h)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
          o.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  o.timeout_ms = number_arg(args, "timeout");
  if (auto p = args.find("proxy"); p != args.end() && p->is_string()) o.proxy = p->get<std::string>();
  if (auto d = args.find("allowDowngrades"); d != args.end() && d->is_boolean()) o.allow_downgrades = d->get<bool>();
  return o;
}

// Accepting a downgrade is the settings screen's to ask, and that screen is shown in the
// main window only: the label the channel gave the call decides, never its arguments.
constexpr std::string_view kSettingsWindow = "main";
constexpr const char* kDowngradeRefused = "only the settings screen may allow a downgrade";

bool asks_for_downgrade(const Json& args) {
  auto d = args.find("allowDowngrades");
  return d != args.end() && d->is_boolean() && d->get<bool>();
}

void answer(const shell::Responder& respond, const Status& st) {
  if (st.ok())
    respond(true, "null");
  else
    respond(false, st.message());
}

}  // namespace

updater::UpdaterSettings update_settings(const Options& options) {
  updater::UpdaterSettings s;
  s.endpoint = options.update_endpoint.empty() ? std::string(config::kUpdateEndpoint) : options.update_endpoint;
  s.public_key = options.update_pubkey.empty() ? std::string(config::kUpdatePublicKey) : options.update_pubkey;
  s.ca_file = options.update_ca;
  s.allow_loopback_http = !options.update_endpoint.empty();
  s.current_version = std::string(config::kVersion);
  s.bundle_type = std::string(config::kBundleType);
  s.user_agent = std::string(config::kPackage.package_name) + "/" + std::string(config::kVersion);
  s.download_dir = keys::default_spool_root() + "/u";
  s.helper_prefix = {options.program, "--install-update"};
  s.restart_args = restart_command(options);
  return s;
}

std::vector<std::string> restart_command(const Options& options) {
  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

void tell_on_stderr(const std::vector<std::string>& argv) {
  fmt::print(stderr, "[updater] install: {}\n", Json(argv).dump());
}

StartNotice tell_on_stdout(std::string what) {
  return [what = std::move(what)](const std::vector<std::string>& argv) {
    // One write of the whole line, so that it never mixes with the host's own lines.
    std::fputs((Json{{what, argv}}.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
}

UpdateBinding::UpdateBinding(updater::UpdaterSettings settings, StartNotice instead_of_helper)
    : updater_(std::move(settings)), instead_of_helper_(std::move(instead_of_helper)) {}

void UpdateBinding::call(const std::string& label, const std::string& op, const Json& args, shell::Responder respond) {
  if (op == "resources|close") {
    auto rid = rid_arg(args);
    if (!rid.ok()) return respond(false, rid.status().message());
    updater_.close(*rid);
    return respond(true, "null");
  }
  if (op != "updater|check" && op != "updater|download" && op != "updater|install" &&
      op != "updater|download_and_install")
    return respond(false, "unknown operation " + op);
  if (op == "updater|check" && asks_for_downgrade(args) && label != kSettingsWindow)
    return respond(false, kDowngradeRefused);
  {
    MutexLock l(mu_);
    if (stopping_) return respond(false, "the program is ending");
    ++workers_;
  }
  // The transfers block: they run beside the event loop, never on it. The worker lets go of
  // the responder (and with it any window it holds) before it counts itself done.
  auto done = [this] {
    MutexLock l(mu_);
    if (--workers_ == 0) workers_done_.notify_all();
  };
  try {
    std::thread([this, op, args, respond = std::move(respond), done]() mutable {
      run_worker(op, args, respond);
      respond = nullptr;
      done();
    }).detach();
  } catch (...) {
    done();  // no thread to be had: nothing is left for the end to wait for
    throw;
  }
}

void UpdateBinding::run_worker(const std::string& op, const Json& args, const shell::Responder& respond) {
  if (op == "updater|check") {
    auto offer = updater_.check(check_options(args));
    if (!offer.ok()) return respond(false, offer.status().message());
    return respond(true, offer->dump());
  }
  auto rid = rid_arg(args);
  if (!rid.ok()) return respond(false, rid.status().message());
  if (op != "updater|install") {
    Status st = updater_.download(*rid, number_arg(args, "timeout"));
    if (!st.ok() || op == "updater|download") return answer(respond, st);
  }
  answer(respond, install(*rid, respond));
}

void UpdateBinding::stop() {
  MutexLock l(mu_);
  stopping_ = true;
  updater_.stop();
  if (workers_ == 0) return;
  l.unlock();
  (void)os::fault_point("update_binding.stop_waits");
  l.lock();
  workers_done_.wait(l.native(), [this]() REQUIRES(mu_) { return workers_ == 0; });
}

UpdateBinding::~UpdateBinding() { stop(); }

Status UpdateBinding::install(std::uint64_t rid, const shell::Responder& respond) {
  auto argv = updater_.install(rid, nullptr, [this](const std::vector<std::string>& a) {
    if (instead_of_helper_) {
      instead_of_helper_(a);
      return Status::Ok();
    }
    return os::start_detached(a);
  });
  if (!argv.ok()) return argv.status();
  respond(true, "null");
  (void)os::fault_point("update_binding.before_exit");
  std::cout.flush();
  std::fflush(nullptr);
  // The helper replaces the program: it ends now, without waiting for its own shutdown.
  std::_Exit(0);
}

int run_install_helper_mode(const std::vector<std::string>& args) {
  // args: "--install-update" <package> "--" <program> <args...>
  if (args.size() < 4 || args[2] != "--") {
    fmt::print(stderr, "quillmar: --install-update needs <package> -- <program> [args...]\n");
    return 2;
  }
  return updater::run_install_helper(args[1], {args.begin() + 3, args.end()});
}

}  // namespace quillmar::app
