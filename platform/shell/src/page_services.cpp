/*
 * Answers the operations a page calls by name, such as "store|get", with JSON text or an error
 * text. call() is the gate: it asks the permission callback first, deals with updates, exit,
 * restart and dialogs itself, and hands the rest to run(), which picks a handler by name or
 * prefix. call_file() ends in the same call(), but first waits its turn in a path order, so that
 * calls on overlapping paths keep their sequence. The listener table may be used from several
 * threads and is guarded by `mu_`.
 */
#include "quillmar/shell/page_services.h"

#include <cctype>
#include <cerrno>
#include <cstdint>

#include "page_files.h"
#include "page_tree_removal.h"
#include "path_order.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/known_folders.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/base64.h"
#include "thread_pool.h"

namespace quillmar::shell {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A member of the wrong type counts as missing: {"title": 5} gives the fallback, not an error. A
// caller that must refuse such input has to check the member or the result itself.
std::string text_arg(const Json& args, const char* key, const std::string& fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true or false counts; 1 or "true" gives the fallback.
bool flag_arg(const Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The pages' `filters`: [{name, extensions: [...]}]. An extension is letters and digits only,
// so that it can never widen into another pattern; anything else refuses the call.
Result<std::vector<FileFilter>> filters_arg(const Json& args) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  // A missing or null list means no filters, while any other value that is not a list is an error.
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return Status::InvalidArgument("`filters` must be a list");
  for (const Json& f : *it) {
    auto name = f.find("name");
    auto exts = f.find("extensions");
    if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() || !exts->is_array())
      return Status::InvalidArgument("a filter needs a `name` and a list of `extensions`");
    FileFilter filter{name->get<std::string>(), {}};
    for (const Json& e : *exts) {
      if (!e.is_string() || e.get_ref<const std::string&>().empty())
        return Status::InvalidArgument("an extension must be a word");
      const std::string& ext = e.get_ref<const std::string&>();
      // "png" passes, while "*" and "tar.gz" are refused. The cast is needed because isalnum is
      // undefined for a negative char, which a byte above 127 can be.
      for (char c : ext)
        if (!std::isalnum(static_cast<unsigned char>(c)))
          return Status::InvalidArgument("an extension must be letters and digits: " + ext);
      filter.extensions.push_back(ext);
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

const char* message_kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return "warning";
    case MessageKind::kError:
      return "error";
    case MessageKind::kInfo:
      break;
  }
  return "info";
}

// The match is exact, so "Warning" gives nothing, and the caller decides whether that is an error.
std::optional<MessageKind> message_kind_from_name(std::string_view name) {
  if (name == "info") return MessageKind::kInfo;
  if (name == "warning") return MessageKind::kWarning;
  if (name == "error") return MessageKind::kError;
  return std::nullopt;
}

// Cuts the kind out of the name ("dialog|open" gives "open") and then fills the request member by
// member. Texts and flags of the wrong type quietly become empty or false; among the arguments
// only a bad `kind` or a bad filter list refuses the call.
Result<DialogRequest> parse_dialog_request(std::string_view operation, const Json& args) {
  constexpr std::string_view kPrefix = "dialog|";
  DialogRequest d;
  if (!starts_with(operation, kPrefix)) return Status::InvalidArgument("not a dialog: " + std::string(operation));
  d.kind = std::string(operation.substr(kPrefix.size()));
  if (d.kind != "open" && d.kind != "save" && d.kind != "message")
    return Status::InvalidArgument("unknown dialog: " + std::string(operation));
  d.title = text_arg(args, "title");
  d.directory = flag_arg(args, "directory", false);
  d.multiple = flag_arg(args, "multiple", false);
  d.default_path = text_arg(args, "defaultPath");
  d.message = text_arg(args, "message");
  d.ask = flag_arg(args, "ask", false);
  d.ok_label = text_arg(args, "okLabel");
  d.cancel_label = text_arg(args, "cancelLabel");
  if (auto k = args.find("kind"); k != args.end() && !k->is_null()) {
    // A `kind` that is not a string gets the same refusal as an unknown word; a missing or null
    // one leaves the request's default in place.
    auto kind = k->is_string() ? message_kind_from_name(k->get_ref<const std::string&>()) : std::nullopt;
    if (!kind) return Status::InvalidArgument("a message's `kind` is \"info\", \"warning\" or \"error\"");
    d.message_kind = *kind;
  }
  QM_ASSIGN_OR_RETURN(d.filters, filters_arg(args));
  return d;
}

std::string os_error_text(const Status& status) {
  // The os layer names the failed step before the error text; the text itself holds no ": ".
  const std::string& m = status.message();
  // Without this marker the message is no system error and is passed on whole, even when it holds
  // a colon.
  if (m.find("(os error ") == std::string::npos) return m;
  // The last ": " is the cut, since the step named before it may hold colons too: "open: /a:
  // Permission denied (os error 13)" gives "Permission denied (os error 13)".
  auto colon = m.rfind(": ");
  return colon == std::string::npos ? m : m.substr(colon + 2);
}

// Enough threads for every call a few windows keep in flight; they start only as calls
// find the started ones busy.
constexpr std::size_t kFileThreads = 16;

// The order keeps a reference to the pool, so the pool is declared first. The destructor's body
// joins the pool before either member is destroyed, because a task calls back into the order as it
// finishes.
struct PageServices::FileCalls {
  ThreadPool pool{kFileThreads};
  PathOrder order{pool};
  ~FileCalls() { pool.join(); }
};

PageServices::PageServices(PageServiceOptions options, Host& host, PageWindows& windows)
    : options_(std::move(options)), host_(host), windows_(windows), file_calls_(std::make_unique<FileCalls>()) {}

// Defined here because the unique_ptr needs the complete FileCalls to delete it. That deletion
// joins the pool, whose queued calls hold `this`.
PageServices::~PageServices() = default;

// Queues the call and later runs it through call() on a pool thread, so permission is asked when
// its turn comes, not when it is queued.
void PageServices::call_file(const std::string& label, std::string op, Json args, Responder respond) {
  // The paths and the change flag are worked out before the lambda below moves `op` and `args`
  // away. They cannot be computed inside the submit() call, as the order in which arguments are
  // evaluated is not fixed.
  std::vector<std::string> paths = page_files::touched_paths(args);
  const bool changes = page_files::changes(op);
  file_calls_->order.submit(std::move(paths), changes,
                            [this, label, op = std::move(op), args = std::move(args),
                             respond = std::move(respond)]() mutable { call(label, op, args, std::move(respond)); });
}

// Operations that go to run() are answered before this returns, dialogs from their callback, and
// updates by the updater, which takes `respond` over.
void PageServices::call(const std::string& label, const std::string& op, const Json& args, Responder respond) {
  // With no permission callback set, every operation is refused. The check stands before all the
  // branches, so updates, exit and dialogs have to pass it too.
  if (!options_.operation_allowed || !options_.operation_allowed(op, label)) {
    return respond(false, options_.refusal ? options_.refusal(op) : "not allowed: " + op);
  }
  if (starts_with(op, "updater|") || op == "resources|close") {
    if (!options_.updater) return respond(false, "the update service is not available here");
    return options_.updater(label, op, args, std::move(respond));
  }
  if (op == "process|exit" || op == "process|restart") {
    int code = 0;
    if (op == "process|exit") {
      auto c = args.find("code");
      if (c != args.end() && !c->is_null()) {
        if (!c->is_number_integer() || c->get<std::int64_t>() < INT32_MIN || c->get<std::int64_t>() > INT32_MAX)
          return respond(false, "`code` must be a whole number");
        code = c->get<int>();
      }
    } else {
      // The restart is arranged first and the program ended only if that worked; after a failure
      // it keeps running and the page gets the reason.
      if (!options_.restart) return respond(false, "the program cannot restart itself here");
      if (Status s = options_.restart(); !s.ok()) return respond(false, s.message());
    }
    // The answer goes first; the page may not hear it once the host has ended.
    respond(true, "null");
    return windows_.end_app(code);
  }
  if (op == "dialog|open" || op == "dialog|save" || op == "dialog|message") {
    auto parsed = parse_dialog_request(op, args);
    if (!parsed.ok()) return respond(false, parsed.status().message());
    const DialogRequest& d = *parsed;
    // `kind` and `directory` are copied because `parsed` is gone once this function returns, and
    // the answer may come later. Access is granted before the reply, so a page that opens the
    // picked file at once finds the grant already made.
    return windows_.show_dialog(label, d, [this, respond, kind = d.kind, directory = d.directory](Result<Json> answer) {
      if (!answer.ok()) return respond(false, answer.status().message());
      grant_dialog_answer(kind, directory, *answer);
      respond(true, json::dump(*answer));
    });
  }
  Reply r = null_reply();
  try {
    r = run(label, op, args);
  } catch (const std::exception& e) {
    r = Status::Error(std::string("internal error: ") + e.what());
  }
  // The reply is given outside the try block: an exception from `respond` itself must not be
  // turned into a second answer, while one from run() still gives the page its error text.
  if (r.ok())
    respond(true, std::move(*r));
  else
    respond(false, r.status().message());
}

// A file picked to open may be read from then on, a save dialog's answer written; a picked
// folder grants nothing.
void PageServices::grant_dialog_answer(const std::string& kind, bool directory, const Json& answer) {
  const auto& grant = kind == "save" ? options_.file_to_save : options_.file_chosen;
  if (directory || (kind != "open" && kind != "save") || !grant) return;
  // Whatever is not a string is skipped, so a null answer grants nothing; a list grants its files
  // one by one.
  auto one = [&](const Json& p) {
    if (p.is_string()) grant(p.get<std::string>());
  };
  if (answer.is_array())
    for (const Json& p : answer) one(p);
  else
    one(answer);
}

// Names and prefixes are tried in turn. What matches none goes on to window_operation(), whose
// last line answers an unknown name with NotFound, so a new operation needs its branch before that
// call.
Reply PageServices::run(const std::string& label, const std::string& op, const Json& args) {
  if (op == "app|version") return json::dump(options_.app_version);
  if (op == "app|name") return json::dump(options_.app_name);
  if (op == "app|identifier") return json::dump(options_.app_id);
  if (starts_with(op, "event|")) return event_operation(label, op, args);
  if (op == "opener|open_url") {
    std::string url = text_arg(args, "url");
    // Without a link check no link is allowed. A `url` that is missing or not a string reaches the
    // check as an empty text.
    if (!options_.link_allowed || !options_.link_allowed(url)) return Status::Error("Not allowed to open url " + url);
    if (options_.open_url) QM_TRY(options_.open_url(url));
    return null_reply();
  }
  if (starts_with(op, "store|")) return store_operation(op, args);
  if (starts_with(op, "fs|")) return fs_operation(op, args);
  if (op == "path|resolve_directory") {
    const std::string dir = text_arg(args, "directory");
    std::string out;
    if (dir == "home")
      out = os::home_dir();
    else if (dir == "desktop")
      out = os::desktop_dir();
    else if (dir == "document")
      out = os::documents_dir();
    else if (dir == "download")
      out = os::downloads_dir();
    else if (dir == "temp")
      out = os::temp_dir();
    else if (dir == "appLocalData")
      out = options_.data_dir;
    else
      return Status::InvalidArgument("unknown base folder: " + dir);
    // An empty result, an unset data_dir included, becomes an error here, so that a page does not
    // build its paths on an empty base.
    if (out.empty()) return Status::NotFound("the folder " + dir + " is not known");
    return json::dump(out);
  }
  return window_operation(label, op, args);
}

Reply PageServices::event_operation(const std::string& label, const std::string& op, const Json& args) {
  const std::string event = text_arg(args, "event");
  // This comes before the operation is looked at, so "event|unlisten" needs a non-empty `event` as
  // well, although it goes by id alone.
  if (event.empty()) return Status::InvalidArgument("an event needs a name");
  if (op == "event|emit" || op == "event|emit_to") {
    const std::string to = op == "event|emit" ? "*" : text_arg(args, "target");
    if (to.empty()) return Status::InvalidArgument("an event needs a target");
    host_.emit(event, to, args.contains("payload") ? json::dump(args["payload"]) : "null");
    return null_reply();
  }
  // Taken only after the emit branch has returned: a host that asks listens() while it delivers an
  // event would otherwise wait on a lock its own thread holds.
  MutexLock l(mu_);
  if (op == "event|listen") {
    // One counter serves all pages, so ids differ between pages as well as within one.
    long id = next_listener_++;
    listeners_[label][id] = event;
    return json::dump(id);
  }
  if (op == "event|unlisten") {
    auto it = args.find("eventId");
    if (it != args.end() && it->is_number_integer()) {
      // Only the calling page's own table is searched. An id that is unknown or belongs to another
      // page removes nothing and is still answered with null.
      if (auto page = listeners_.find(label); page != listeners_.end()) page->second.erase(it->get<long>());
    }
    return null_reply();
  }
  return Status::NotFound("no such operation: " + op);
}

// One event may be registered under several ids, so the page's entries are scanned by name, and
// the event counts as listened to until the last of them is gone.
bool PageServices::listens(const std::string& label, const std::string& event) const {
  MutexLock l(mu_);
  auto page = listeners_.find(label);
  if (page == listeners_.end()) return false;
  for (const auto& [id, e] : page->second) {
    if (e == event) return true;
  }
  return false;
}

// Drops the page's listeners at once. A page that later uses the same label gets new ids, so an id
// kept from before does not hit its listeners.
void PageServices::forget_page(const std::string& label) {
  MutexLock l(mu_);
  listeners_.erase(label);
}

// The key-value store service: one JSON object per file of the data folder, named by a
// plain file name (never a path).
Reply PageServices::store_operation(const std::string& op, const Json& args) {
  auto path = args.find("path");
  if (path == args.end() || !path->is_string() || !os::is_plain_name(path->get_ref<const std::string&>())) {
    return Status::InvalidArgument("a store is named by a plain file name");
  }
  StoreFiles* files = options_.stores ? options_.stores() : nullptr;
  if (files == nullptr) return Status::Unavailable("no store files in this host");
  // The store is opened before the operation is looked at, which is why "store|load" has nothing
  // left to do.
  std::shared_ptr<StoreFile> store = files->open(path->get<std::string>());
  const std::string key = text_arg(args, "key");
  if (op == "store|load") return null_reply();
  if (op == "store|get") {
    // A missing key reads as null, the same text as a stored null.
    auto v = store->get(key);
    return v ? json::dump(*v) : std::string("null");
  }
  if (op == "store|has") return json::dump(store->get(key).has_value());
  if (op == "store|set") {
    store->set(key, args.contains("value") ? args["value"] : Json());
    return null_reply();
  }
  if (op == "store|delete") {
    // Looked up before the erase, since the reply tells whether the key was there.
    bool had = store->get(key).has_value();
    store->erase(key);
    return json::dump(had);
  }
  // The snapshot is held in a named value: a range-for over items() of a temporary would
  // walk an object already destroyed.
  if (op == "store|clear") {
    const Json snapshot = store->snapshot();
    // Keys go one at a time, and only those in the snapshot: one that another call adds meanwhile
    // stays.
    for (const auto& [k, v] : snapshot.items()) store->erase(k);
    return null_reply();
  }
  if (op == "store|entries") return json::dump(store->snapshot());
  if (op == "store|keys") {
    const Json snapshot = store->snapshot();
    Json keys = Json::array();
    for (const auto& [k, v] : snapshot.items()) keys.push_back(k);
    return json::dump(keys);
  }
  if (op == "store|save") {
    QM_TRY(store->save());
    return null_reply();
  }
  return Status::NotFound("no such operation: " + op);
}

Reply PageServices::window_operation(const std::string& label, const std::string& op, const Json& args) {
  if (op == "webview|create_webview_window") {
    // The window's settings may come nested under `options` or directly among the arguments.
    const Json o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    WindowOptions wo;
    auto get = [&](const char* k, auto& out) {
      // A missing or null member keeps the default of WindowOptions. decay_t strips the reference
      // from `out`, so that get() is asked for a plain value type such as std::string.
      if (auto it = o.find(k); it != o.end() && !it->is_null()) out = it->get<std::decay_t<decltype(out)>>();
    };
    get("label", wo.label), get("url", wo.url), get("title", wo.title), get("width", wo.width);
    get("height", wo.height), get("minWidth", wo.min_width), get("minHeight", wo.min_height);
    get("decorations", wo.decorations), get("visible", wo.visible), get("resizable", wo.resizable);
    if (wo.url.empty()) wo.url = "index.html";
    return windows_.open_page_window(wo);
  }
  // Without a `label` of its own the call acts on the window it came from.
  const std::string target = text_arg(args, "label", label);
  auto action = [&](WindowAction a) -> Reply {
    QM_TRY(windows_.window_action(target, a));
    return null_reply();
  };
  if (op == "window|close") return action(WindowAction::kClose);
  if (op == "window|destroy") return action(WindowAction::kDestroy);
  if (op == "window|minimize") return action(WindowAction::kMinimize);
  if (op == "window|unminimize") return action(WindowAction::kUnminimize);
  if (op == "window|focus") return action(WindowAction::kFocus);
  if (op == "window|toggle_maximize") return action(WindowAction::kToggleMaximize);
  if (op == "window|start_dragging") return action(WindowAction::kStartDrag);
  if (op == "window|get_all_windows") return json::dump(host_.window_labels());
  if (op == "window|set_decorations") {
    QM_TRY(windows_.set_decorations(target, flag_arg(args, "value", true)));
    return null_reply();
  }
  if (op == "window|set_content_protected") {
    QM_TRY(windows_.set_content_protected(target, flag_arg(args, "value", false)));
    return null_reply();
  }
  if (op == "window|theme" || op == "window|is_decorated" || op == "window|is_focused" || op == "window|is_maximized" ||
      op == "window|is_minimized") {
    // All five questions read one set of flags. The last return answers "window|is_focused", so a
    // name added to the condition above needs its own line before it.
    QM_ASSIGN_OR_RETURN(WindowFlags f, windows_.window_flags(target));
    // Any theme other than "light" is reported as "dark".
    if (op == "window|theme") return json::dump(f.theme == "light" ? "light" : "dark");
    if (op == "window|is_decorated") return json::dump(f.decorated);
    if (op == "window|is_maximized") return json::dump(f.maximized);
    if (op == "window|is_minimized") return json::dump(f.minimized);
    return json::dump(f.focused);
  }
  return Status::NotFound("no such operation: " + op);
}

Reply PageServices::fs_operation(const std::string& op, const Json& args) {
  // Tree removal takes a `root` besides the path and has its own code; both routes get the same
  // scope callback.
  if (op == "fs|remove_tree") return remove_page_tree(args, options_.fs_allowed);
  return page_files::run(op, args, options_.fs_allowed);
}

}  // namespace quillmar::shell
