#include "quillmar/gtk/gtk_host.h"

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <future>
#include <list>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/opener.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/platform/wipe.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/base64.h"
#include "quillmar/records/json.h"
#include "quillmar/shell/call_message.h"
#include "quillmar/shell/local_file.h"
#include "quillmar/shell/page_services.h"
#include "window_icon.h"

namespace quillmar::gtk {

namespace {

// Injected at document start into every top-level page; it defines the bridge only on the
// program's own scheme. The token ties each message to this injection: a frame of another
// origin cannot read it, so its messages are refused.
constexpr const char* kBridgeScript = R"JS((function () {
  if (location.protocol !== "quillmar:" || window.__QUILLMAR__) return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.quillmar;
  const listeners = new Map();
  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args) {
    const msg = { token: token, cmd: String(cmd) };
    if (args instanceof ArrayBuffer) msg.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) msg.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else msg.args = args === undefined ? {} : args;
    return handler.postMessage(msg).then(function (reply) {
      return typeof reply === "string" ? JSON.parse(reply) : reply;
    }, function (e) {
      throw e && typeof e.message === "string" ? e.message : e;
    });
  }
  function listen(event, cb) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(cb);
    return function () { set.delete(cb); };
  }
  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return 0;
    for (const cb of Array.from(set)) {
      try { cb(payload); } catch (e) { console.error(e); }
    }
    return set.size;
  }
  // The key presses this page has had: a close request waits for those the window sent before it.
  // Only the count the window gave ends the wait at once: a page that has had more keys than the
  // window counted (keys sent to it some other way, as a test driver's) cannot tell which of
  // them the window's were. Otherwise a page slow over each key still gets them all: the wait
  // lasts while they keep coming, each within `idle` ms of the one before, up to `most` ms.
  let keys = 0;
  window.addEventListener("keydown", function () { keys++; }, true);
  function afterKeys(n, idle, most) {
    const start = Date.now(), before = keys;
    let seen = keys, quiet = start + idle;
    return new Promise(function (resolve) {
      (function check() {
        const now = Date.now();
        if (keys !== seen) { seen = keys; quiet = now + idle; }
        (before <= n && keys >= n) || now >= quiet || now >= start + most ? resolve() : setTimeout(check, 5);
      })();
    });
  }
  Object.defineProperty(window, "__QUILLMAR__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit, __afterKeys: afterKeys }),
    writable: false, configurable: false,
  });
})();)JS";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A window's address from a page name ("index.html", "/note-window.html?id=...").
std::string page_url(const std::string& page) {
  std::string_view p = page;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(GtkHost::kPageOrigin) + "/" + std::string(p);
}

struct Geometry {
  int width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false, known = false;
};

// The work function of the host's thread pools: each task is a std::function on the heap.
void run_task(gpointer task, gpointer) {
  auto* fn = static_cast<std::function<void()>*>(task);
  (*fn)();
  delete fn;
}

}  // namespace

struct GtkHost::Window {
  GtkHost::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string token;
  std::string theme;
  bool allow_external_drop = true;
  // Outside drags (references of ours): the one whose uri-list the web view fetched while it
  // moved, and whether that list named files; the drop whose uri-list was asked for and has
  // not come yet.
  GdkDragContext* fetched_drag = nullptr;
  bool fetched_files = false;
  GdkDragContext* awaiting_drop = nullptr;
  int drop_x = 0, drop_y = 0;
  bool content_protected = false;
  bool swallow_f7 = false;
  // Key presses handed to the page since its document started; its input queue may still hold some.
  std::uint64_t key_presses = 0;
  bool tracked = false;
  int last_width = 0, last_height = 0;  // the size last told to the page
  Geometry geometry;
  // A close request handed to the page and not yet taken in: its number (0: none) and the
  // process clock's monotonic reading by which the page must have heard it.
  std::uint64_t close_pending = 0;
  std::int64_t close_deadline_ms = 0;
  // The page's messages, read one after another on a thread of this window's own (see
  // handle_message); its tasks hold nothing of the window, whose going waits for them.
  GThreadPool* intake = g_thread_pool_new(run_task, nullptr, 1, FALSE, nullptr);
  ~Window() { g_thread_pool_free(intake, FALSE, TRUE); }
};

struct GtkHost::Impl final : shell::PageWindows {
  GtkHostOptions options;
  const GtkCallbacks* cb = nullptr;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::thread::id main_thread;
  bool activated = false;
  int exit_code = 0;
  Mutex post_mu;
  bool stopped GUARDED_BY(post_mu) = false;
  // Event-loop thread only: how to cancel each dialog whose nested loop runs now, and
  // whether the loop is ending (no dialog opens then).
  std::list<std::function<void()>> open_dialogs;
  bool ending = false;

  // Runs a dialog's nested loop through `run`, cancellable meanwhile through `cancel`.
  template <class Run>
  auto run_dialog(std::function<void()> cancel, Run run) -> decltype(run()) {
    auto entry = open_dialogs.insert(open_dialogs.end(), std::move(cancel));
    auto answer = run();
    open_dialogs.erase(entry);
    return answer;
  }
  void dismiss_dialogs() {
    // Cancelling one ends its loop only after this returns, so none leaves the list meanwhile.
    for (const auto& cancel : open_dialogs) cancel();
  }
  std::uint64_t close_requests = 0;  // numbers the close requests handed to pages

  // The local-file address's reads, a few at once; the host's end waits for those begun.
  GThreadPool* file_reads = g_thread_pool_new(run_task, nullptr, 4, FALSE, nullptr);

  mutable Mutex mu;  // guards the map, not the GTK objects (event-loop thread only)
  std::map<std::string, std::unique_ptr<Window>> windows GUARDED_BY(mu);

  Window* find(const std::string& label) {
    MutexLock l(mu);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // The window of `label` while the close request numbered `request` is still pending there.
  Window* pending_close(const std::string& label, std::uint64_t request) {
    Window* w = find(label);
    return w != nullptr && w->close_pending == request ? w : nullptr;
  }

  // Runs `fn` on the event-loop thread and waits for its result.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    if (std::this_thread::get_id() == main_thread) return fn();
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }

  // Queues `fn` on the event loop. Once the loop has ended, `fn` is dropped unrun: a
  // waiter on its result sees a broken promise instead of waiting forever.
  void post(std::function<void()> fn) {
    MutexLock l(post_mu);
    if (stopped) return;
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::string state_path() const { return os::join(options.data_dir, ".window-state.json"); }
  void load_geometry(Window& w);
  void save_geometry(const Window& w);
  void init_context();
  Status create(const shell::WindowOptions& o);
  void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void request_page_close(Window& w);
  void close_unheard(Window& w, const char* why);
  Result<std::string> open_page_window(const shell::WindowOptions& o) override;
  Status window_action(const std::string& label, shell::WindowAction a) override;
  Status set_decorations(const std::string& label, bool on) override;
  Status set_content_protected(const std::string& label, bool on) override;
  Result<shell::WindowFlags> window_flags(const std::string& label) override;
  void show_dialog(const std::string& label, const shell::DialogRequest& d, shell::DialogDone done) override;
  // The page's exit: the loop ends and run() answers the code.
  void end_app(int code) override {
    exit_code = code;
    ending = true;
    dismiss_dialogs();
    g_application_quit(G_APPLICATION(app));
  }
  std::function<Result<std::vector<std::string>>(const shell::FileDialogOptions&)> pick;
  // A message box over "main": the page's title and button texts where it gave them.
  Result<bool> ask_user(const std::string& text, bool ask, shell::MessageKind kind, const std::string& title,
                        const std::string& ok_label, const std::string& cancel_label);
  std::unique_ptr<shell::PageServices> services;

  // Hands an event to the pages of `label` ("*": every window); event-loop thread.
  void send_event(const std::string& event, const std::string& label, const std::string& payload_json) {
    std::string js = "window.__QUILLMAR__&&window.__QUILLMAR__.__emit(" + json::dump(event) + "," +
                     (payload_json.empty() ? std::string("null") : payload_json) + ")";
    MutexLock l(mu);
    for (const auto& [l2, w] : windows) {
      if (label == "*" || label == l2) {
        webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    }
  }
};

namespace {

using Impl = GtkHost::Impl;
using Window = GtkHost::Window;

void finish_scheme(WebKitURISchemeRequest* req, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  soup_message_headers_replace(h, "Content-Type", r.mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A vault or local-file answer goes out with its headers as given, in order; its body is
// handed to GLib without a copy.
void finish_answer(WebKitURISchemeRequest* req, std::shared_ptr<shell::SchemeAnswer> a) {
  auto* body = new std::vector<std::uint8_t>(std::move(a->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a->status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a->headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  if (const std::string* type = shell::find_header(a->headers, "Content-Type")) {
    webkit_uri_scheme_response_set_content_type(resp, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Hands the request to the vault handler with a responder that may be called from any
// thread; the request is finished on the event loop.
void start_vault_request(GtkHost::Impl* impl, WebKitURISchemeRequest* req) {
  shell::SchemeRequest request;
  request.uri = webkit_uri_scheme_request_get_uri(req);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) request.headers.emplace_back(name, value);
  }
  g_object_ref(req);
  shell::SchemeAnswer unanswered;
  unanswered.status = 500;
  unanswered.headers.emplace_back("Access-Control-Allow-Origin", "*");
  auto respond = shell::once_responder(
      [impl, req](shell::SchemeAnswer a) {
        auto shared = std::make_shared<shell::SchemeAnswer>(std::move(a));
        impl->post([req, shared] {
          finish_answer(req, shared);
          g_object_unref(req);
        });
      },
      std::move(unanswered));
  try {
    impl->options.vault_handler(std::move(request), std::move(respond));
  } catch (const std::exception& e) {
    // The responder's last copy went with the unwinding and has answered 500.
    fmt::print(stderr, "[scheme] vault request failed: {}\n", e.what());
  }
}

SchemeResponse not_found() { return SchemeResponse{404, "text/plain", "not found", {}}; }

std::string label_of_view(Impl* impl, WebKitWebView* view) {
  MutexLock l(impl->mu);
  for (const auto& [label, w] : impl->windows) {
    if (w->view == view) return label;
  }
  return {};
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::string scheme = webkit_uri_scheme_request_get_scheme(req);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  std::string label = label_of_view(impl, webkit_uri_scheme_request_get_web_view(req));
  SchemeResponse r = not_found();
  try {
    if (scheme == GtkHost::kPageScheme) {
      if (starts_with(uri, std::string(GtkHost::kPageOrigin) + "/") && impl->options.page_handler) {
        r = impl->options.page_handler(path, label);
      }
    } else if (scheme == GtkHost::kVaultScheme) {
      if (impl->options.vault_handler) return start_vault_request(impl, req);
    } else if (scheme == GtkHost::kFileScheme) {
      // The file is read on a reader thread, never on the loop every window shares.
      g_object_ref(req);
      auto task = [impl, req, path] {
        auto answer =
            std::make_shared<shell::SchemeAnswer>(shell::answer_local_file(path, impl->options.asset_allowed));
        answer->headers.emplace_back("Access-Control-Allow-Origin", std::string(GtkHost::kPageOrigin));
        impl->post([req, answer] {
          finish_answer(req, answer);
          g_object_unref(req);
        });
      };
      g_thread_pool_push(impl->file_reads, new std::function<void()>(std::move(task)), nullptr);
      return;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "[scheme] {} request failed: {}\n", scheme, e.what());
    r = SchemeResponse{500, "text/plain", "internal error", {}};
  }
  finish_scheme(req, r);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;
}

// Runs an application hook from a GTK signal: an exception must never unwind into GTK's
// C frames, so it ends here with one line.
template <class F>
void run_hook(const char* signal, const std::string& label, F&& hook) {
  try {
    hook();
  } catch (const std::exception& e) {
    fmt::print(stderr, "[gtk] {} hook of {} failed: {}\n", signal, label, e.what());
  } catch (...) {
    fmt::print(stderr, "[gtk] {} hook of {} failed\n", signal, label);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const GtkCallbacks* cb = w->impl->cb;
  std::string label = w->label;
  if (event == WEBKIT_LOAD_STARTED) w->impl->services->forget_page(label);
  if (event == WEBKIT_LOAD_COMMITTED) w->key_presses = 0;
  if (event == WEBKIT_LOAD_STARTED && cb->on_page_load_started) {
    run_hook("load-started", label, [&] { cb->on_page_load_started(label); });
  }
  if (event == WEBKIT_LOAD_FINISHED && cb->on_page_load_finished) {
    run_hook("load-finished", label, [&] { cb->on_page_load_finished(label); });
  }
}

// Top-level navigation stays on the program's pages; new windows come only from the back
// end or the window service.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && starts_with(uri, std::string(GtkHost::kPageOrigin) + "/")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GdkAtom uri_list_target(GdkDragContext* ctx) {
  GdkAtom want = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == want) return want;
  return GDK_NONE;
}

// Files dragged in from outside while external drop is on: the web view sees the drag move
// (the page's dragenter, dragover and dragleave, with which it shows where the files would
// go, and its answer decides whether they may be dropped there), but the drop itself is taken
// here and reported as "window:file-drop" with the files' paths, which the page's own drop
// event cannot give. GTK has already told the web view that the drag left, so the page ends
// its drag when the web view does not hear the drop. A uri-list that names no files (links)
// and data without one are dropped on the page as usual. While external drop is off, outside
// drags are refused and the page hears nothing of them. Drags that started in the page itself
// (notes, resources being reordered) are the web view's alone.
bool outside_drag(GdkDragContext* ctx) { return gtk_drag_get_source_widget(ctx) == nullptr; }

void hold_drag(GdkDragContext*& slot, GdkDragContext* ctx) {
  if (ctx != nullptr) g_object_ref(ctx);
  if (slot != nullptr) g_object_unref(slot);
  slot = ctx;
}

void forget_drags(Window& w) {
  hold_drag(w.fetched_drag, nullptr);
  hold_drag(w.awaiting_drop, nullptr);
}

Json file_paths(GtkSelectionData* sel) {
  Json paths = Json::array();
  gchar** uris = gtk_selection_data_get_uris(sel);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file != nullptr) paths.push_back(std::string(file));
    g_free(file);
  }
  g_strfreev(uris);
  return paths;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->allow_external_drop || !outside_drag(ctx)) return FALSE;
  gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!outside_drag(ctx)) return FALSE;
  if (!w->allow_external_drop) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  GdkAtom target = uri_list_target(ctx);
  const bool no_files = target == GDK_NONE || (w->fetched_drag == ctx && !w->fetched_files);
  hold_drag(w->fetched_drag, nullptr);
  if (no_files) return FALSE;
  hold_drag(w->awaiting_drop, ctx);
  w->drop_x = x;
  w->drop_y = y;
  gtk_drag_get_data(widget, ctx, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (gtk_selection_data_get_target(sel) != uri_list_target(ctx) || !outside_drag(ctx)) return;
  if (w->awaiting_drop != ctx) {
    // The web view's own request while the drag moves: it goes on to the web view, and tells
    // the drop whether there are files in it.
    hold_drag(w->fetched_drag, ctx);
    w->fetched_files = !file_paths(sel).empty();
    return;
  }
  hold_drag(w->awaiting_drop, nullptr);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  Json paths = file_paths(sel);
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  if (w->impl->options.file_dropped)
    for (const Json& p : paths) w->impl->options.file_dropped(p.get<std::string>());
  // Positions in the web view's pixels, which are the page's own.
  w->impl->send_event("window:file-drop", w->label,
                      json::dump(Json{{"paths", paths}, {"x", w->drop_x}, {"y", w->drop_y}}));
}

// Counts the key presses that go on to the page, and swallows F7 where the page asked for it.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->type != GDK_KEY_PRESS) return FALSE;
  if (w->swallow_f7 && event->keyval == GDK_KEY_F7) return TRUE;
  ++w->key_presses;
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

// Records the normal (not maximized, not full-screen) size and position of a window.
void record_geometry(GtkWidget* widget, Window* w) {
  Geometry& g = w->geometry;
  if (!g.maximized && !g.fullscreen) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    if (x != g.x || y != g.y) {
      g.prev_x = g.x;
      g.prev_y = g.y;
    }
    g.x = x;
    g.y = y;
    gtk_window_get_size(GTK_WINDOW(widget), &g.width, &g.height);
  }
}

gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const int width = event->configure.width, height = event->configure.height;
  if (width != w->last_width || height != w->last_height) {
    w->last_width = width;
    w->last_height = height;
    w->impl->send_event("window:resized", w->label, json::dump(Json{{"width", width}, {"height", height}}));
  }
  record_geometry(widget, w);
  w->geometry.visible = gtk_widget_get_visible(widget) != FALSE;
  return FALSE;
}

// A close request by the user (the title bar's button, the window manager's close): the
// window is still shown here, unlike at destroy. A page that listens for the request
// decides itself (it destroys its window when it agrees); without one the window goes.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->impl->services->listens(w->label, shell::kCloseRequested)) {
    w->impl->request_page_close(*w);
    return TRUE;
  }
  record_geometry(widget, w);
  w->geometry.visible = gtk_widget_get_visible(widget) != FALSE;
  return FALSE;
}

// A page whose web process has ended can no longer decide about its window: its listeners
// are forgotten, so that the next close ends the window, and a close it was asked ends it now.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  fmt::print(stderr, "[gtk] the web process of {} {}\n", w->label, why);
  w->impl->services->forget_page(w->label);
  if (w->close_pending != 0) w->impl->close_unheard(*w, "its page is gone");
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->send_event("window:focus", w->label, "true");
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl* impl = w->impl;
  std::string label = w->label;
  if (w->geometry.width <= 0) record_geometry(widget, w);
  w->geometry.decorated = gtk_window_get_decorated(GTK_WINDOW(widget)) != FALSE;
  if (w->tracked) impl->save_geometry(*w);
  forget_drags(*w);
  std::unique_ptr<Window> owned;
  {
    MutexLock l(impl->mu);
    auto it = impl->windows.find(label);
    if (it != impl->windows.end() && it->second.get() == w) {
      owned = std::move(it->second);
      impl->windows.erase(it);
    }
  }
  impl->services->forget_page(label);
  if (impl->cb->on_window_destroyed) run_hook("destroy", label, [&] { impl->cb->on_window_destroyed(label); });
  impl->send_event("window:destroyed", "*", json::dump(Json{{"label", label}}));
  // `owned` goes at the next idle turn: GTK's handlers of this window and its web view
  // still point at it while the destruction runs. (g_main_context_invoke would run at once.)
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, owned.release(),
      [](gpointer data) { delete static_cast<Window*>(data); });
}

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->activated) {
    if (impl->cb->on_second_instance) impl->cb->on_second_instance();
    return;
  }
  impl->activated = true;
  impl->init_context();
  // The application stays alive while setup runs, even before it has a window.
  g_application_hold(G_APPLICATION(impl->app));
  Status s = impl->cb->setup ? impl->cb->setup() : Status::Ok();
  g_application_release(G_APPLICATION(impl->app));
  if (!s.ok()) {
    fmt::print(stderr, "[run] running the application failed: {}\n", s.message());
    impl->exit_code = 1;
    g_application_quit(G_APPLICATION(impl->app));
  }
}

}  // namespace

namespace {
// How long a close request waits for the key presses sent before it to reach the page: until
// none has come for the first figure, and at most the second, which the page gets on top of
// the time it has to take the close.
constexpr int kKeysIdleMs = 1000;
constexpr int kKeysWaitMs = 5000;

// A close request on its way to a page, as the page's answer and the watch of its deadline see it.
struct CloseRequest {
  Impl* impl;
  std::string label;
  std::uint64_t number;
};
}  // namespace

void Impl::request_page_close(Window& w) {
  if (w.close_pending != 0) return;  // the last one is still on its way
  w.close_pending = ++close_requests;
  w.close_deadline_ms = os::clock().mono_millis() + kKeysWaitMs + options.close_heard_ms;
  // The request comes after the keys typed before it: the web view may still hold some of them
  // back while the page works through the earlier ones. The bridge answers how many listeners
  // it called; the page decides from then on.
  const std::string body = fmt::format(
      "const q = window.__QUILLMAR__; if (!q) return 0; await q.__afterKeys({}, {}, {}); return q.__emit({}, null);",
      w.key_presses, kKeysIdleMs, kKeysWaitMs, json::dump(shell::kCloseRequested));
  webkit_web_view_call_async_javascript_function(
      w.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<CloseRequest> r(static_cast<CloseRequest*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        const bool heard = v != nullptr && jsc_value_is_number(v) && jsc_value_to_int32(v) > 0;
        std::string why = heard          ? std::string()
                          : v == nullptr ? std::string("its page did not run it: ") + (error ? error->message : "?")
                                         : std::string("no listener of its page took it");
        g_clear_error(&error);
        if (v != nullptr) g_object_unref(v);
        Window* w = r->impl->pending_close(r->label, r->number);
        if (w == nullptr) return;
        if (heard) {
          w->close_pending = 0;
        } else {
          r->impl->close_unheard(*w, why.c_str());
        }
      },
      new CloseRequest{this, w.label, w.close_pending});
  // A page that hangs never answers at all; its window goes once the deadline has passed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<CloseRequest*>(data);
        Window* w = r->impl->pending_close(r->label, r->number);
        if (w == nullptr) return G_SOURCE_REMOVE;
        if (os::clock().mono_millis() < w->close_deadline_ms) return G_SOURCE_CONTINUE;
        r->impl->close_unheard(
            *w, fmt::format("its page did not take it within {} ms", kKeysWaitMs + r->impl->options.close_heard_ms)
                    .c_str());
        return G_SOURCE_REMOVE;
      },
      new CloseRequest{this, w.label, w.close_pending}, [](gpointer data) { delete static_cast<CloseRequest*>(data); });
}

void Impl::close_unheard(Window& w, const char* why) {
  fmt::print(stderr, "[gtk] closing {} without its page: {}\n", w.label, why);
  w.close_pending = 0;
  record_geometry(w.window, &w);
  w.geometry.visible = gtk_widget_get_visible(w.window) != FALSE;
  gtk_widget_destroy(w.window);
}

namespace {
// A WebDriver session drives the main window's web view (tests only; see the option).
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Window* main = impl->find("main");
  if (main == nullptr) fmt::print(stderr, "[gtk] a WebDriver session started before the main window\n");
  return main == nullptr ? nullptr : main->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.app_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}
}  // namespace

void Impl::init_context() {
  std::string base = os::join(options.data_dir, "webview");
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", os::join(base, "data").c_str(), "base-cache-directory",
                                      os::join(base, "cache").c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  for (std::string_view s : {GtkHost::kPageScheme, GtkHost::kVaultScheme, GtkHost::kFileScheme}) {
    std::string name(s);
    webkit_web_context_register_uri_scheme(context, name.c_str(), on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sm, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, name.c_str());
  }
  if (options.automation) {
    fmt::print(stderr, "[gtk] automation is allowed: this run is for tests only\n");
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void Impl::load_geometry(Window& w) {
  auto text = os::read_file(state_path());
  if (!text.ok()) return;
  auto parsed = json::parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return;
  auto it = parsed->find(w.label);
  if (it == parsed->end() || !it->is_object()) return;
  const Json& e = *it;
  auto num = [&](const char* k, int& out) {
    if (auto f = e.find(k); f != e.end() && f->is_number_integer()) out = f->get<int>();
  };
  auto flag = [&](const char* k, bool& out) {
    if (auto f = e.find(k); f != e.end() && f->is_boolean()) out = f->get<bool>();
  };
  Geometry& g = w.geometry;
  num("width", g.width), num("height", g.height), num("x", g.x), num("y", g.y);
  num("prev_x", g.prev_x), num("prev_y", g.prev_y);
  flag("maximized", g.maximized), flag("visible", g.visible), flag("fullscreen", g.fullscreen);
  g.known = g.width > 0 && g.height > 0;
}

void Impl::save_geometry(const Window& w) {
  Json all = Json::object();
  if (auto text = os::read_file(state_path()); text.ok()) {
    if (auto parsed = json::parse(*text); parsed.ok() && parsed->is_object()) all = std::move(*parsed);
  }
  const Geometry& g = w.geometry;
  all[w.label] = Json{{"width", g.width},
                      {"height", g.height},
                      {"x", g.x},
                      {"y", g.y},
                      {"prev_x", g.prev_x},
                      {"prev_y", g.prev_y},
                      {"maximized", g.maximized},
                      {"visible", g.visible},
                      {"decorated", g.decorated},
                      {"fullscreen", g.fullscreen}};
  if (Status s = os::create_dirs(options.data_dir); !s.ok()) {
    fmt::print(stderr, "[window_state] {}\n", s.message());
    return;
  }
  if (Status s = os::atomic_write_file(state_path(), json::dump(all)); !s.ok()) {
    fmt::print(stderr, "[window_state] save failed: {}\n", s.message());
  }
}

Status Impl::create(const shell::WindowOptions& o) {
  if (o.label.empty()) return Status::InvalidArgument("a window needs a label");
  {
    MutexLock l(mu);
    if (windows.count(o.label) != 0) return Status::AlreadyExists("a window labelled " + o.label + " already exists");
  }
  if (context == nullptr) return Status::Unavailable("the event loop is not running");
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->impl = this;
  w->label = o.label;
  w->token = os::random_hex(16);
  w->theme = o.theme;
  w->tracked = options.track_window_state && options.track_window_state(o.label);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  script.replace(script.find("@TOKEN@"), 7, w->token);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, "script-message-with-reply-received::quillmar", G_CALLBACK(on_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quillmar", nullptr);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                         "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  // A test run's pages write their console to the program's output.
  if (options.automation)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(w->view), TRUE);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_key_press), w);

  w->window = gtk_application_window_new(app);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, o.title.c_str());
  set_window_icon(win, options.app_id);
  gtk_window_set_default_size(win, o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(win, o.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(win, o.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  if (w->tracked) {
    load_geometry(*w);
    if (w->geometry.known) {
      gtk_window_set_default_size(win, std::max(w->geometry.width, o.min_width),
                                  std::max(w->geometry.height, o.min_height));
      gtk_window_move(win, w->geometry.x, w->geometry.y);
      if (w->geometry.maximized) gtk_window_maximize(win);
      if (w->geometry.fullscreen) gtk_window_fullscreen(win);
    }
  }
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  {
    MutexLock l(mu);
    windows.emplace(o.label, std::move(owned));
  }
  webkit_web_view_load_uri(w->view, page_url(o.url).c_str());
  if (o.visible) gtk_widget_show_all(w->window);
  return Status::Ok();
}

// The event loop does only what needs it: the origin check and taking the message out of
// the web view; the reading of the message (its parse, the token, the call) runs on the
// window's intake thread, in the order the page sent them, and hands the file service's
// calls on to its pool from there, so that a large call of one window never holds up the
// others. Other services and commands
// go back to the loop, and the answer is handed to the page as the JSON text it is (the
// bridge parses it in the page) rather than parsed into a value on the loop.
void Impl::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the program's own top-level page of this window may call.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (uri == nullptr || !starts_with(uri, std::string(GtkHost::kPageOrigin) + "/")) {
    return webkit_script_message_reply_return_error_message(reply,
                                                            "ipc: the calling page is not one of the program's pages");
  }
  char* json_text = jsc_value_to_json(value, 0);
  std::string text = json_text != nullptr ? json_text : "null";
  g_free(json_text);
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  // The reply text is moved to the event loop, not copied: it can be many megabytes.
  auto answer = [this, reply, ctx](bool ok, std::string result) {
    post([reply, ctx, ok, result = std::move(result)] {
      if (ok) {
        JSCValue* v = jsc_value_new_string(ctx, result.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  auto task = [this, label = w.label, token = w.token, text = std::move(text), answer]() mutable {
    auto parsed = shell::parse_message_object(text);
    os::wipe_string(text);
    if (!parsed.ok()) return answer(false, parsed.status().message());
    Json& m = *parsed;
    auto given = m.find("token");
    if (given == m.end() || !given->is_string() || given->get_ref<const std::string&>() != token) {
      return answer(false, "ipc: the message does not come from the program's page");
    }
    // The web view pairs the reply with its call, so the message carries no id; the window is
    // the web view's, whatever the message says.
    shell::Call call = shell::read_call(m, label, false);
    if (!call.ok()) return answer(false, call.refusal);
    call.message.respond = answer;
    if (call.page_service() && call.service_op().starts_with("fs|")) {
      return services->call_file(label, call.service_op(), std::move(call.message.args),
                                 std::move(call.message.respond));
    }
    post([this, c = std::move(call)]() mutable {
      if (c.page_service())
        return services->call(c.message.window, c.service_op(), c.message.args, std::move(c.message.respond));
      cb->on_command(std::move(c.message));
    });
  };
  g_thread_pool_push(w.intake, new std::function<void()>(std::move(task)), nullptr);
}

// The host's side of the page services.
Result<std::string> Impl::open_page_window(const shell::WindowOptions& o) {
  QM_TRY(create(o));
  return std::string("null");
}

Status Impl::window_action(const std::string& label, shell::WindowAction a) {
  Window* t = find(label);
  if (t == nullptr) return Status::NotFound("window not found: " + label);
  GtkWindow* win = GTK_WINDOW(t->window);
  switch (a) {
    case shell::WindowAction::kClose:
      gtk_window_close(win);
      break;
    case shell::WindowAction::kDestroy:
      gtk_widget_destroy(t->window);
      break;
    case shell::WindowAction::kMinimize:
      gtk_window_iconify(win);
      break;
    case shell::WindowAction::kUnminimize:
      gtk_window_deiconify(win);
      break;
    case shell::WindowAction::kFocus:
      gtk_window_present(win);
      break;
    case shell::WindowAction::kToggleMaximize:
      gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
      break;
    case shell::WindowAction::kStartDrag: {
      // The page asks while its button is held; the window follows the pointer from here.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(t->window));
      GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
      if (pointer == nullptr) return Status::Unavailable("no pointer to move the window with");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
  return Status::Ok();
}

Status Impl::set_decorations(const std::string& label, bool on) {
  Window* t = find(label);
  if (t == nullptr) return Status::NotFound("window not found: " + label);
  gtk_window_set_decorated(GTK_WINDOW(t->window), on ? TRUE : FALSE);
  return Status::Ok();
}

Status Impl::set_content_protected(const std::string& label, bool on) {
  Window* t = find(label);
  if (t == nullptr) return Status::NotFound("window not found: " + label);
  t->content_protected = on;
  return Status::Ok();
}

Result<shell::WindowFlags> Impl::window_flags(const std::string& label) {
  Window* t = find(label);
  if (t == nullptr) return Status::NotFound("window not found: " + label);
  shell::WindowFlags f;
  f.theme = t->theme == "light" ? "light" : "dark";
  f.decorated = gtk_window_get_decorated(GTK_WINDOW(t->window)) != FALSE;
  f.focused = gtk_window_is_active(GTK_WINDOW(t->window)) != FALSE;
  f.content_protected = t->content_protected;
  f.maximized = gtk_window_is_maximized(GTK_WINDOW(t->window)) != FALSE;
  GdkWindow* gdk = gtk_widget_get_window(t->window);
  f.minimized = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return f;
}

void Impl::show_dialog(const std::string&, const shell::DialogRequest& d, shell::DialogDone done) {
  if (d.kind == "message") {
    auto yes = ask_user(d.message, d.ask, d.message_kind, d.title, d.ok_label, d.cancel_label);
    if (!yes.ok()) return done(yes.status());
    return done(Json(*yes));
  }
  shell::FileDialogOptions o;
  o.title = d.title;
  o.directory = d.directory;
  o.multiple = d.multiple;
  o.save = d.kind == "save";
  o.default_path = d.default_path;
  o.filters = d.filters;
  auto picked = pick(o);
  if (!picked.ok()) return done(picked.status());
  if (picked->empty()) return done(Json());
  done(o.multiple ? Json(*picked) : Json(picked->front()));
}

GtkHost::GtkHost(GtkHostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->pick = [this](const shell::FileDialogOptions& o) { return pick_files(o); };
  const GtkHostOptions& o = impl_->options;
  shell::PageServiceOptions so;
  so.app_name = o.app_name;
  so.app_version = o.app_version;
  so.app_id = o.app_id;
  so.data_dir = o.data_dir;
  so.operation_allowed = o.operation_allowed;
  so.refusal = o.refusal;
  so.link_allowed = o.link_allowed;
  // A link opens from the event loop, which never waits for xdg-open's answer.
  so.open_url = [](const std::string& url) { return os::open_with_default_for(url, std::chrono::milliseconds(0)); };
  so.fs_allowed = o.fs_allowed;
  so.file_chosen = o.file_dropped;
  so.file_to_save = o.file_to_save;
  so.stores = o.stores;
  so.updater = o.updater;
  so.restart = o.restart;
  impl_->services = std::make_unique<shell::PageServices>(std::move(so), *this, *impl_);
}

GtkHost::~GtkHost() {
  g_thread_pool_free(impl_->file_reads, FALSE, TRUE);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

namespace {

// A program of ours that is just ending can still own the application's name on the
// session bus: registering then turns to it as the running instance, and it goes without
// answering, which fails the start ("Failed to register"). Such a start waits for the name
// a little and registers again; any other failure is left to g_application_run, which
// reports it as before.
void register_after_an_ending_instance(GApplication* app) {
  constexpr int kAttempts = 40;
  constexpr std::chrono::milliseconds kPause{50};
  for (int attempt = 1;; ++attempt) {
    GError* error = nullptr;
    if (g_application_register(app, nullptr, &error) != FALSE) return;
    const bool went_away = error != nullptr && error->domain == G_DBUS_ERROR &&
                           (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                            error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_DISCONNECTED);
    if (error != nullptr) g_error_free(error);
    if (!went_away || attempt == kAttempts) return;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

int GtkHost::run(const GtkCallbacks& callbacks) {
  impl_->cb = &callbacks;
  impl_->main_thread = std::this_thread::get_id();
  impl_->app = gtk_application_new(impl_->options.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate), impl_.get());
  register_after_an_ending_instance(G_APPLICATION(impl_->app));
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  // Work queued before the end still runs (but opens no dialog); later work is refused by post().
  impl_->ending = true;
  {
    MutexLock l(impl_->post_mu);
    impl_->stopped = true;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return status != 0 ? status : impl_->exit_code;
}

void GtkHost::quit() {
  impl_->on_main([this] {
    impl_->ending = true;
    impl_->dismiss_dialogs();
    g_application_quit(G_APPLICATION(impl_->app));
  });
}

void GtkHost::dismiss_dialogs() {
  impl_->on_main([this] { impl_->dismiss_dialogs(); });
}

std::vector<std::string> GtkHost::window_labels() const {
  MutexLock l(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

bool GtkHost::has_window(const std::string& label) const {
  MutexLock l(impl_->mu);
  return impl_->windows.count(label) != 0;
}

Status GtkHost::create_window(const shell::WindowOptions& options) {
  return impl_->on_main([&] { return impl_->create(options); });
}

namespace {
template <class F>
Status with_window(Impl& impl, const std::string& label, F fn) {
  return impl.on_main([&]() -> Status {
    Window* w = impl.find(label);
    if (w == nullptr) return Status::NotFound("window not found: " + label);
    return fn(*w);
  });
}
}  // namespace

Status GtkHost::close_window(const std::string& label) {
  return with_window(*impl_, label, [](Window& w) {
    gtk_widget_destroy(w.window);
    return Status::Ok();
  });
}

Status GtkHost::request_close(const std::string& label) {
  return impl_->on_main([&] { return impl_->window_action(label, shell::WindowAction::kClose); });
}

Status GtkHost::show_window(const std::string& label) {
  return with_window(*impl_, label, [](Window& w) {
    gtk_widget_show_all(w.window);
    return Status::Ok();
  });
}

Status GtkHost::unminimize_window(const std::string& label) {
  return with_window(*impl_, label, [](Window& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return Status::Ok();
  });
}

Status GtkHost::focus_window(const std::string& label) {
  return with_window(*impl_, label, [](Window& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    return Status::Ok();
  });
}

Status GtkHost::set_window_theme(const std::string& label, const std::string& theme) {
  return with_window(*impl_, label, [&](Window& w) {
    w.theme = theme;
    // GTK 3 knows one dark/light preference per process, not per window.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "light" ? FALSE : TRUE,
                 nullptr);
    return Status::Ok();
  });
}

void GtkHost::emit(const std::string& event, const std::string& label, const std::string& payload_json) {
  Impl* impl = impl_.get();
  run_on_main([impl, event, label, payload_json] { impl->send_event(event, label, payload_json); });
}

void GtkHost::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  impl_->post(std::move(fn));
}

bool GtkHost::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

Status GtkHost::open_external(const std::string& target) { return os::open_with_default(target); }

Status GtkHost::reveal(const std::string& path, shell::RevealMode mode) {
  return mode == shell::RevealMode::kSelect ? os::reveal_in_file_manager(path) : os::open_with_default(path);
}

Result<std::vector<std::string>> GtkHost::pick_files(const shell::FileDialogOptions& o) {
  return impl_->on_main([&]() -> Result<std::vector<std::string>> {
    if (impl_->ending) return Status::Cancelled("the program is ending");
    GtkFileChooserAction action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    Window* main = impl_->find("main");
    GtkFileChooserNative* d = gtk_file_chooser_native_new(o.title.c_str(), main ? GTK_WINDOW(main->window) : nullptr,
                                                          action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple && !o.save ? TRUE : FALSE);
    if (!o.default_path.empty()) {
      if (os::is_dir(o.default_path))
        gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
      else if (o.save)
        gtk_file_chooser_set_current_name(chooser, os::file_name(o.default_path).c_str());
    }
    for (const shell::FileFilter& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Linux names are case-sensitive: "photo.JPG" is a jpg too.
      for (const std::string& ext : f.extensions) {
        std::string pattern = "*.";
        for (char c : ext) {
          const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          pattern += lo == up ? std::string(1, c) : std::string{'[', lo, up, ']'};
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::vector<std::string> out;
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(d);
    // Hiding the dialog ends its run with no answer.
    if (impl_->run_dialog([native] { gtk_native_dialog_hide(native); },
                          [native] { return gtk_native_dialog_run(native); }) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        out.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_object_unref(d);
    return out;
  });
}

Result<bool> GtkHost::message_dialog(const std::string& text, bool ask, shell::MessageKind kind) {
  return impl_->ask_user(text, ask, kind, "", "", "");
}

namespace {
// A warning or an error looks like one whether it asks or tells; a plain box is a question
// or a notice.
GtkMessageType message_type(shell::MessageKind kind, bool ask) {
  switch (kind) {
    case shell::MessageKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case shell::MessageKind::kError:
      return GTK_MESSAGE_ERROR;
    case shell::MessageKind::kInfo:
      break;
  }
  return ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
}
}  // namespace

Result<bool> Impl::ask_user(const std::string& text, bool ask, shell::MessageKind kind, const std::string& title,
                            const std::string& ok_label, const std::string& cancel_label) {
  return on_main([&]() -> Result<bool> {
    if (ending) return Status::Cancelled("the program is ending");
    Window* main = find("main");
    const bool own_buttons = !ok_label.empty() || (ask && !cancel_label.empty());
    GtkButtonsType buttons = own_buttons ? GTK_BUTTONS_NONE : ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
    GtkWidget* d = gtk_message_dialog_new(main ? GTK_WINDOW(main->window) : nullptr, GTK_DIALOG_MODAL,
                                          message_type(kind, ask), buttons, "%s", text.c_str());
    if (own_buttons) {
      if (ask)
        gtk_dialog_add_button(GTK_DIALOG(d), cancel_label.empty() ? "_Cancel" : cancel_label.c_str(),
                              GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), ok_label.empty() ? "_OK" : ok_label.c_str(), GTK_RESPONSE_OK);
    }
    gtk_window_set_title(GTK_WINDOW(d), title.empty() ? "Quillmar" : title.c_str());
    GtkDialog* dialog = GTK_DIALOG(d);
    const int r = run_dialog([dialog] { gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL); },
                             [dialog] { return gtk_dialog_run(dialog); });
    gtk_widget_destroy(d);
    return r == GTK_RESPONSE_OK || r == GTK_RESPONSE_YES;
  });
}

Status GtkHost::disable_browser_accelerator_keys(const std::string& label) {
  return with_window(*impl_, label, [](Window& w) {
    w.swallow_f7 = true;
    return Status::Ok();
  });
}

Status GtkHost::allow_clipboard_read(const std::string& label) {
  return with_window(*impl_, label, [](Window& w) {
    g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    return Status::Ok();
  });
}

Status GtkHost::set_allow_external_drop(const std::string& label, bool enabled) {
  return with_window(*impl_, label, [enabled](Window& w) {
    w.allow_external_drop = enabled;
    return Status::Ok();
  });
}

Status GtkHost::set_content_protection(const std::string& label, bool enabled) {
  return with_window(*impl_, label, [enabled](Window& w) {
    w.content_protected = enabled;
    return Status::Ok();
  });
}

Status GtkHost::reload(const std::string& label) {
  return with_window(*impl_, label, [](Window& w) {
    webkit_web_view_reload(w.view);
    return Status::Ok();
  });
}

void GtkHost::evaluate(const std::string& label, const std::string& body,
                       std::function<void(Result<std::string>)> done) {
  Window* w = impl_->find(label);
  if (w == nullptr) return done(Status::NotFound("window not found: " + label));
  auto* heap = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v == nullptr) {
          std::string message = error ? error->message : "script failed";
          g_clear_error(&error);
          return (*cb)(Status::Error(message));
        }
        char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(v);
        (*cb)(out);
      },
      heap);
}

void GtkHost::snapshot_png(const std::string& label, const std::string& path, std::function<void(Status)> done) {
  Window* w = impl_->find(label);
  if (w == nullptr) return done(Status::NotFound("window not found: " + label));
  struct Pending {
    std::string path;
    std::function<void(Status)> done;
  };
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (surface == nullptr) {
          std::string message = error ? error->message : "snapshot failed";
          g_clear_error(&error);
          return p->done(Status::Error(message));
        }
        cairo_status_t st = cairo_surface_write_to_png(surface, p->path.c_str());
        cairo_surface_destroy(surface);
        p->done(st == CAIRO_STATUS_SUCCESS ? Status::Ok() : Status::IoError(cairo_status_to_string(st)));
      },
      new Pending{path, std::move(done)});
}

}  // namespace quillmar::gtk
