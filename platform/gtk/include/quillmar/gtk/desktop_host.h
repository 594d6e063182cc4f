#pragma once
// The desktop host as the program sees it. The GTK host lives in a shared module in the
// program's own folder, opened only when the desktop runs, so the headless and serve
// modes never load GTK, WebKitGTK or JavaScriptCore. This interface is what crosses that
// boundary: the host's shell::Host face and the desktop-only routines of GtkHost, which
// keep the meanings and thread rules given in gtk_host.h.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar/gtk/gtk_host.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/host.h"

namespace quillmar::gtk {

class DesktopHost {
 public:
  virtual ~DesktopHost() = default;

  virtual shell::Host& host() = 0;
  virtual int run(const GtkCallbacks& callbacks) = 0;
  virtual void quit() = 0;
  virtual void dismiss_dialogs() = 0;

  virtual Status disable_browser_accelerator_keys(const std::string& label) = 0;
  virtual Status allow_clipboard_read(const std::string& label) = 0;
  virtual Status set_allow_external_drop(const std::string& label, bool enabled) = 0;
  virtual Status set_content_protection(const std::string& label, bool enabled) = 0;
  virtual Status reload(const std::string& label) = 0;
  virtual Status request_close(const std::string& label) = 0;
  virtual void evaluate(const std::string& label, const std::string& body,
                        std::function<void(Result<std::string>)> done) = 0;
  virtual void snapshot_png(const std::string& label, const std::string& path, std::function<void(Status)> done) = 0;
};

// The module's one entry point, of type EntryPoint: it makes the host from the options and
// hands over its ownership.
inline constexpr std::string_view kEntryPoint = "quillmar_make_desktop_host";
using EntryPoint = DesktopHost* (*)(GtkHostOptions* options);

// Opens the module beside the running program and makes the host. Unavailable with the
// loader's text when the module is missing or broken.
Result<std::unique_ptr<DesktopHost>> load_desktop_host(GtkHostOptions options);

}  // namespace quillmar::gtk
