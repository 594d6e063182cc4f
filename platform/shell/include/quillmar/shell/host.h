#pragma once
// The one interface through which the back end reaches windows: windows by label, events
// to one window or to all, running work on the event-loop thread, opening things with the
// desktop, and native dialogs. platform/gtk implements it for the desktop and
// platform/headless for tests and scripts.
// Thread safety: every method may be called from any thread; implementations hop to
// their event-loop thread where the toolkit needs it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::shell {

struct WindowOptions {
  std::string label;
  std::string url;  // a page of the program ("index.html", "note.html?id=...")
  std::string title = "Quillmar";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool visible = true;
  bool resizable = true;
  std::string theme;  // "dark", "light" or empty for the system's
};

// A named choice of file name extensions a file dialog offers ("Image": png, jpg).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// What a message box says about itself: a plain notice or question, a warning (a question
// whose yes destroys something) or an error. Pages name it "info", "warning" or "error".
enum class MessageKind { kInfo, kWarning, kError };

// "info", "warning" or "error".
const char* message_kind_name(MessageKind kind);
// The kind a page named; none for any other text.
std::optional<MessageKind> message_kind_from_name(std::string_view name);

// How the file manager shows a path: a folder's contents, or the item selected in its folder.
enum class RevealMode { kOpen, kSelect };

class Host {
 public:
  virtual ~Host() = default;

  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // AlreadyExists when a window has that label.
  virtual Status create_window(const WindowOptions& options) = 0;
  virtual Status close_window(const std::string& label) = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status set_window_theme(const std::string& label, const std::string& theme) = 0;

  // Sends an event with a JSON payload to one window, or to all when `label` is "*".
  virtual void emit(const std::string& event, const std::string& label, const std::string& payload_json) = 0;

  // Runs `fn` on the event-loop thread (at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Opens a file, folder or link with the desktop's default program.
  virtual Status open_external(const std::string& target) = 0;
  // Shows `path` in the desktop's file manager; an error when nothing could be started.
  // May wait for the file manager's answer, so callers keep it off the event-loop thread.
  virtual Status reveal(const std::string& path, RevealMode mode) = 0;

  // Native file dialogs; none when cancelled. Headless hosts answer Unavailable.
  virtual Result<std::vector<std::string>> pick_files(const FileDialogOptions& options) = 0;
  // A message box titled "Quillmar", looking like its kind; true for OK/yes.
  virtual Result<bool> message_dialog(const std::string& text, bool ask, MessageKind kind) = 0;
};

}  // namespace quillmar::shell
