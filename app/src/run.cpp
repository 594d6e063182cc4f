#include <fmt/core.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "hooks.h"
#include "quillmar/app/app.h"
#include "quillmar/config/access_table.h"
#include "quillmar/config/app_config.h"
#include "quillmar/config/asset_table.h"
#include "quillmar/db/close_handlers.h"
#include "quillmar/drive/drive_slot.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#ifdef QUILLMAR_HAVE_GTK
#include "desktop.h"
#endif
#include "quillmar/platform/known_folders.h"
#include "quillmar/platform/opener.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/process.h"
#include "quillmar/resources/vault_protocol.h"
#include "quillmar/serve/serve_host.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/shell/termination.h"
#include "quillmar/updater/http_get.h"
#include "update_binding.h"

namespace quillmar::app {

std::string usage_text() {
  return fmt::format(R"(Usage: quillmar [--headless | --serve [--port N]] [--data-dir DIR]
The {} desktop notes application, version {}.

  (no mode)         open the desktop window
  --headless        answer JSON command lines on standard input, one per line
  --serve           serve the interface to a browser on 127.0.0.1
  --port N          the port of --serve (0, the default, picks a free one)
  --data-dir DIR    keep the application's data in DIR
  --help, -h        show this text and end
  --version, -V     show the version and end

Environment:
  QUILLMAR_DATA_DIR      the data folder when --data-dir is not given
  QUILLMAR_DRIVE_ROOT    the folder the drive is mounted under
  QUILLMAR_UI_DIR        the interface files --serve sends, in place of the built-in ones
See quillmar(1) for the variables that tests use.
)",
                     config::kProductName, config::kVersion);
}

std::string version_text() { return fmt::format("quillmar {}\n", config::kVersion); }

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* flag) -> Result<std::string> {
      if (i + 1 >= args.size()) return Status::InvalidArgument(std::string(flag) + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    } else if (a == "--version" || a == "-V") {
      o.version = true;
      return o;
    } else if (a == "--headless") {
      o.mode = Options::Mode::kHeadless;
    } else if (a == "--serve") {
      o.mode = Options::Mode::kServe;
    } else if (a == "--data-dir") {
      QM_ASSIGN_OR_RETURN(o.data_dir, value("--data-dir"));
    } else if (a.rfind("--data-dir=", 0) == 0) {
      o.data_dir = a.substr(11);
    } else if (a == "--port") {
      QM_ASSIGN_OR_RETURN(std::string p, value("--port"));
      char* end = nullptr;
      long n = std::strtol(p.c_str(), &end, 10);
      if (end == p.c_str() || *end != '\0' || n < 0 || n > 65535)
        return Status::InvalidArgument("--port needs 0 to 65535");
      o.port = static_cast<int>(n);
    } else if (a == "--update-endpoint") {
      QM_ASSIGN_OR_RETURN(o.update_endpoint, value("--update-endpoint"));
      QM_TRY(updater::check_test_endpoint(o.update_endpoint));
    } else if (a == "--update-pubkey") {
      QM_ASSIGN_OR_RETURN(o.update_pubkey, value("--update-pubkey"));
    } else if (a == "--update-ca") {
      QM_ASSIGN_OR_RETURN(o.update_ca, value("--update-ca"));
    } else if (a == "--automation") {
      o.automation = true;
    } else {
      return Status::InvalidArgument("unknown argument " + a);
    }
  }
  o.args = args;
  // A desktop driven by a test (--automation) may point its update check at a loopback
  // address, so that its start never asks the real update server; the key and the
  // certificate authority stay the release's own there, so nothing found is installed.
  bool key_override = !o.update_pubkey.empty() || !o.update_ca.empty();
  bool endpoint_refused = !o.update_endpoint.empty() && !o.automation;
  if (o.mode == Options::Mode::kDesktop && (key_override || endpoint_refused))
    return Status::InvalidArgument(
        "--update-endpoint, --update-pubkey and --update-ca are for --headless and --serve only "
        "(--update-endpoint also with --automation)");
  if (o.automation && o.mode != Options::Mode::kDesktop)
    return Status::InvalidArgument("--automation is for the desktop only");
  if (o.data_dir.empty()) {
    const char* env = std::getenv("QUILLMAR_DATA_DIR");
    o.data_dir = env != nullptr && *env != '\0' ? env : os::default_app_data_dir();
  }
  if (!os::is_absolute(o.data_dir)) {
    auto c = os::canonicalize_lenient(o.data_dir);
    if (!c.ok()) return Status::InvalidArgument("--data-dir: " + c.status().message());
    o.data_dir = *c;
  }
  return o;
}

namespace {

std::size_t task_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

// A page asked the desktop program to restart; set on the event loop, read once it has ended.
std::atomic<bool> restart_requested{false};

// The end of every run, however it came: the attachments' answers still being decrypted are
// given first, while their host is still there; no run leaves its drive mounted, then every open
// notebook database is checkpointed and closed, so that notes.db alone holds what was
// written (the drive goes first: its last changes may still reach a notebook).
void end_of_run(shell::AppHandle& app) {
  resources::wait_for_vault_answers();
  drive::stop_drive_at_exit(app.state<drive::DriveSlotCell>());
  if (app.states().has<db::NoteDbPool>()) db::close_all_notebooks_at_exit(app.state<db::NoteDbPool>());
}

// The files pages may load through the local-file address, in the desktop and the loopback
// host alike: the opened file's canonical path.
bool asset_allowed(const std::string& canonical) {
  return shell_services().asset_scope.contains(canonical, config::PathScope::Access::kRead);
}

// The pages' file service's scope: reading, or also changing.
bool fs_allowed(const std::string& canonical, shell::FsAccess access) {
  return shell_services().fs_scope.contains(canonical, access == shell::FsAccess::kRead
                                                           ? config::PathScope::Access::kRead
                                                           : config::PathScope::Access::kWrite);
}

// A file dropped on a window from outside or picked in a file dialog: the user chose it, so
// the pages may read it; reading is all the choice grants.
void file_chosen(const std::string& path) {
  if (Status s = shell_services().fs_scope.allow_file(path); !s.ok())
    fmt::print(stderr, "[scope] {} stays out of reach: {}\n", path, s.message());
}

// The answer of a save dialog: the pages may write that one file.
void file_to_save(const std::string& path) {
  if (Status s = shell_services().fs_scope.allow_file_for_writing(path); !s.ok())
    fmt::print(stderr, "[scope] {} stays out of reach: {}\n", path, s.message());
}

// What the page services of the loopback host need of the application (the desktop host
// takes the same from its options). A restart is a test host's: it only says what it would
// start.
shell::PageServiceOptions page_service_options(const Options& options, UpdateBinding& updates) {
  const std::string& data_dir = options.data_dir;
  shell::PageServiceOptions o;
  o.app_name = std::string(config::kProductName);
  o.app_version = std::string(config::kVersion);
  o.app_id = std::string(config::kIdentifier);
  o.data_dir = data_dir;
  o.operation_allowed = config::operation_allowed;
  o.refusal = config::acl_refusal;
  o.link_allowed = config::link_target_allowed;
  o.open_url = [](const std::string& url) {
    fmt::print(stderr, "[serve] open {}\n", url);
    return Status::Ok();
  };
  o.fs_allowed = fs_allowed;
  o.file_chosen = file_chosen;
  o.file_to_save = file_to_save;
  o.updater = [&updates](const std::string& label, const std::string& op, const Json& args, shell::Responder r) {
    updates.call(label, op, args, std::move(r));
  };
  o.restart = [argv = restart_command(options)] {
    tell_on_stdout("restart")(argv);
    return Status::Ok();
  };
  return o;
}

// A whole number written in full, as an environment variable holds it; none otherwise.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// QUILLMAR_MANUAL_CLOCK=<Unix ms>: the process clock becomes a manual clock at that wall
// time, moved only by the headless clock hooks; none without the variable. A value that is
// not a whole number is refused.
Result<std::unique_ptr<os::ManualClock>> manual_clock_from_env() {
  const char* env = std::getenv("QUILLMAR_MANUAL_CLOCK");
  if (env == nullptr) return std::unique_ptr<os::ManualClock>();
  auto ms = whole_number(env);
  if (!ms) return Status::InvalidArgument("QUILLMAR_MANUAL_CLOCK needs Unix milliseconds");
  return std::make_unique<os::ManualClock>(*ms * 1000000);
}

int run_headless(const Options& options) {
  auto manual = manual_clock_from_env();
  if (!manual.ok()) {
    fmt::print(stderr, "[run] {}\n", manual.status().message());
    return 2;
  }
  // Before anything reads the clock; it stays in place until the process ends.
  os::ManualClock* clock = std::move(manual).value().release();
  if (clock != nullptr) os::set_clock(clock);
  // The setup hook opens "main", as on the desktop.
  headless::HeadlessOptions ho;
  ho.main_window = false;
  ho.manual_clock = clock;
  headless::HeadlessHost host(headless::descriptor_input(0), std::cout, ho);
  shell::Runtime runtime(task_threads(), 64);
  shell::StateRegistry states;
  register_managed_state(states);
  shell::AppHandle app(host, runtime, states, options.data_dir);
  if (Status s = os::create_dirs(options.data_dir, 0700); !s.ok()) {
    fmt::print(stderr, "[run] data folder: {}\n", s.message());
  }
  shell::CommandTable table;
  register_commands(table);
  shell::Dispatcher dispatcher(app, table);
  headless::Callbacks cb;
  cb.setup = [&] { return setup_app(app); };
  // The update operations reach the shell's service here as the desktop's page calls do.
  UpdateBinding updates(update_settings(options), tell_on_stderr);
  cb.on_command = [&](shell::CommandMessage m) {
    constexpr std::string_view kPlugin = "plugin:";
    std::string_view name = m.name;
    if (name.substr(0, kPlugin.size()) == kPlugin) {
      std::string op(name.substr(kPlugin.size()));
      if (op.rfind("updater|", 0) == 0 || op == "resources|close") {
        if (!config::operation_allowed(op, m.window)) return m.respond(false, config::acl_refusal(op));
        return updates.call(m.window, op, m.args, std::move(m.respond));
      }
    }
    dispatcher.dispatch(std::move(m));
  };
  cb.start_async = [&](shell::CommandMessage& m) { return dispatcher.start_async(m); };
  cb.start_here = [&](shell::CommandMessage& m) { return dispatcher.start_here(m); };
  cb.on_page_load = [&](const std::string& label) { on_page_load_handler(app, label); };
  cb.on_window_destroyed = [&](const std::string& label) { on_window_destroyed(app, label); };
  cb.on_second_instance = [&] { on_second_instance(app); };
  cb.wait_idle = [&] { dispatcher.wait_idle(); };
  // The end of the input ends the run as the main window's close does: there is no page
  // here to save, so the databases and the drive close at once.
  int rc = host.run(cb);
  dispatcher.wait_idle();
  updates.stop();
  end_of_run(app);
  runtime.shutdown();
  return rc;
}

#ifdef QUILLMAR_HAVE_GTK

// The application context: the page policy with this host's local origins. Built on a
// thread of its own with an 8 MiB stack, as the generated context once needed.
std::string build_context() {
  std::string policy;
  std::string failure;
  Status started = os::run_on_thread_with_stack(8u << 20, [&] {
    try {
      config::LocalOrigins origins{std::string(gtk::GtkHost::kFileScheme), "", std::string(gtk::GtkHost::kVaultScheme)};
      policy = config::content_security_policy(origins);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown error";
    }
  });
  if (!started.ok()) {
    fmt::print(stderr, "[run] unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  if (!failure.empty()) {
    fmt::print(stderr, "[run] the generated context panicked during creation: {}\n", failure);
    std::exit(101);
  }
  return policy;
}

#endif

}  // namespace

#ifdef QUILLMAR_HAVE_GTK

gtk::SchemeResponse page_answer(const std::string& path, const std::string& policy) {
  auto asset = config::serve_asset(path, policy);
  if (!asset) return gtk::SchemeResponse{404, "text/plain", "not found", {}};
  gtk::SchemeResponse r{200, asset->mime, std::move(asset->body), {}};
  if (!asset->csp.empty()) r.headers.emplace_back("Content-Security-Policy", asset->csp);
  return r;
}

int run_desktop(const Options& options, const DesktopObserverFactory& observe) {
  // Before any thread starts, so that one thread alone takes the signals (see below).
  os::block_termination_signals();
  // The page policy is filled in by the context step below, before the loop serves a page.
  std::string policy;
  gtk::GtkHostOptions ho;
  ho.app_id = std::string(config::kIdentifier);
  ho.data_dir = options.data_dir;
  ho.app_name = std::string(config::kProductName);
  ho.app_version = std::string(config::kVersion);
  ho.page_handler = [&policy](const std::string& path, const std::string&) { return page_answer(path, policy); };
  shell::StateRegistry* vault_states = nullptr;  // the application's, once it exists
  ho.vault_handler = [&vault_states](shell::SchemeRequest request, shell::SchemeResponder respond) {
    resources::handle_vault_protocol(*vault_states, std::move(request), std::move(respond));
  };
  ho.asset_allowed = asset_allowed;
  ho.track_window_state = [](const std::string& label) { return label == "main"; };
  ho.link_allowed = config::link_target_allowed;
  ho.operation_allowed = config::operation_allowed;
  ho.refusal = config::acl_refusal;
  ho.fs_allowed = fs_allowed;
  ho.file_dropped = file_chosen;
  ho.file_to_save = file_to_save;
  shell::StoreFiles* stores = nullptr;  // the application handle's, once it exists
  ho.stores = [&stores] { return stores; };
  static UpdateBinding updates(update_settings(options), nullptr);
  ho.updater = [](const std::string& label, const std::string& op, const Json& args, shell::Responder r) {
    updates.call(label, op, args, std::move(r));
  };
  // A page's restart: the window closes and the run ends; run() then starts the program
  // again in this process's place.
  ho.restart = [] {
    restart_requested = true;
    return Status::Ok();
  };
  ho.automation = options.automation;
  // A test run may shorten the wait for a page to take the close request in.
  if (const char* wait = std::getenv("QUILLMAR_CLOSE_HEARD_MS"); options.automation && wait != nullptr) {
    auto ms = whole_number(wait);
    if (!ms || *ms < 0) {
      fmt::print(stderr, "[run] QUILLMAR_CLOSE_HEARD_MS needs milliseconds\n");
      return 2;
    }
    ho.close_heard_ms = *ms;
  }
  auto loaded = gtk::load_desktop_host(std::move(ho));
  if (!loaded.ok()) {
    fmt::print(stderr, "[run] the desktop host could not be loaded: {}\n", loaded.status().message());
    return 2;
  }
  gtk::DesktopHost& desktop = **loaded;
  shell::Host& host = desktop.host();

  shell::Runtime runtime(task_threads(), 64);
  shell::StateRegistry states;
  register_managed_state(states);
  vault_states = &states;
  shell::AppHandle app(host, runtime, states, options.data_dir);
  stores = &app.stores();
  shell::CommandTable table;
  register_commands(table);
  shell::Dispatcher dispatcher(app, table);
  shell_services().webview = WebViewRoutines{
      [&desktop](const std::string& l) { return desktop.disable_browser_accelerator_keys(l); },
      [&desktop](const std::string& l) { return desktop.allow_clipboard_read(l); },
      [&desktop](const std::string& l, bool on) { return desktop.set_allow_external_drop(l, on); },
      [&desktop](const std::string& l, bool on) { return desktop.set_content_protection(l, on); },
  };
  policy = build_context();

  std::unique_ptr<DesktopObserver> observer = observe ? observe(desktop, app) : nullptr;
  gtk::GtkCallbacks cb;
  cb.setup = [&] { return setup_app(app); };
  cb.on_command = [&](shell::CommandMessage m) { dispatcher.dispatch(std::move(m)); };
  cb.on_page_load_started = [&](const std::string& label) { on_page_load_handler(app, label); };
  cb.on_page_load_finished = [&](const std::string& label) {
    if (observer) observer->page_loaded(label);
  };
  cb.on_window_destroyed = [&](const std::string& label) { on_window_destroyed(app, label); };
  cb.on_second_instance = [&] {
    if (observer) observer->second_instance();
    on_second_instance(app);
  };
  // SIGINT, SIGTERM and SIGHUP (blocked in every thread since the start) close the main window as
  // its close button does, then end the loop.
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> signalled{false};
  std::thread waiter([&] {
    shell::TerminationSteps steps;
    steps.request_close = [&desktop] {
      // A box left open would hold the page's answer, and so its saves, until its end.
      desktop.dismiss_dialogs();
      (void)desktop.request_close("main");
    };
    steps.end = [&] {
      signalled = true;
      // Queued, not waited for: a loop that has ended meanwhile drops it.
      host.run_on_main([&desktop] { desktop.quit(); });
    };
    steps.ended = [&] { return loop_ended.load(); };
    shell::end_on_termination(host, steps);
  });
  int rc = desktop.run(cb);
  loop_ended = true;
  if (!signalled) os::signal_termination_to(waiter);
  waiter.join();
  dispatcher.wait_idle();
  updates.stop();
  end_of_run(app);
  runtime.shutdown();
  shell_services().webview = WebViewRoutines{};
  return rc;
}

#endif

namespace {

// The built-in pages for the loopback host: the stored brotli stream when the client takes
// it, else the decompressed bytes.
std::optional<serve::PageFile> serve_page(std::string_view path, bool brotli_ok) {
  if (brotli_ok) {
    auto a = config::stored_asset(path);
    if (a) return serve::PageFile{a->key, a->mime, std::string(a->brotli), true};
    return std::nullopt;
  }
  auto a = config::serve_asset(path, "");
  if (a) return serve::PageFile{a->key, a->mime, std::move(a->body), false};
  return std::nullopt;
}

// The desktop's page policy with the loopback host's origins: the page's own, for its
// requests, and the socket's.
std::string serve_policy(std::string_view key, int ws_port) {
  config::LocalOrigins origins{"", "", ""};
  origins.connect_sources = "'self' ws://127.0.0.1:" + std::to_string(ws_port);
  std::string hashes;
  for (const auto& h : config::script_hashes_for_page(key)) hashes += (hashes.empty() ? "" : " ") + h;
  return config::content_security_policy(origins, hashes);
}

void serve_vault(shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder respond) {
  resources::handle_vault_protocol(app.states(), std::move(request), std::move(respond));
}

}  // namespace

int run(const Options& options) {
  // First, in every mode: keys and passwords held later must never reach a core dump.
  if (Status s = os::forbid_core_dumps(); !s.ok()) fmt::print(stderr, "[run] {}\n", s.message());
  // The data folder holds the stores and the notebooks' bookkeeping: private in every mode.
  if (Status s = os::create_dirs(options.data_dir, 0700); !s.ok()) {
    fmt::print(stderr, "[run] data folder: {}\n", s.message());
  }
  switch (options.mode) {
    case Options::Mode::kHeadless:
      return run_headless(options);
    case Options::Mode::kServe: {
      serve::ServeOptions so;
      so.data_dir = options.data_dir;
      so.port = options.port;
      so.pages = serve_page;
      // A loopback test host like --headless: it names the install helper and never starts it.
      static UpdateBinding updates(update_settings(options), tell_on_stdout("install"));
      so.page_services = page_service_options(options, updates);
      so.page_policy = serve_policy;
      so.local_file_allowed = asset_allowed;
      so.file_dropped = file_chosen;
      return serve::run_serve(
          so, register_managed_state, register_commands,
          {setup_app, on_page_load_handler, on_window_destroyed, serve_vault, [](shell::AppHandle& app) {
             updates.stop();
             end_of_run(app);
           }});
    }
#ifdef QUILLMAR_HAVE_GTK
    case Options::Mode::kDesktop: {
      int rc = run_desktop(options, nullptr);
      // Only once the desktop host is gone, so that the new program is the one instance
      // instead of handing itself over to this one.
      if (restart_requested) {
        Status s = os::replace_process(restart_command(options));
        fmt::print(stderr, "[run] the restart failed: {}\n", s.message());
      }
      return rc;
    }
#else
    case Options::Mode::kDesktop:
#endif
      fmt::print(stderr, "[run] this mode is not built; use --headless\n");
      return 2;
  }
  return 2;
}

}  // namespace quillmar::app
