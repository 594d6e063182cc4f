// The module's entry point: the GTK host behind the DesktopHost interface.
#include "quillmar/gtk/desktop_host.h"

namespace quillmar::gtk {
namespace {

// Forwards each DesktopHost call to a GtkHost held by value, adding no lock or thread hop, so the
// thread rules of GtkHost apply unchanged. The host is built and destroyed with this object.
class ModuleHost final : public DesktopHost {
 public:
  explicit ModuleHost(GtkHostOptions options) : host_(std::move(options)) {}

  shell::Host& host() override { return host_; }
  // GtkHost keeps a pointer to `callbacks`, not a copy, so the object must outlive the loop.
  int run(const GtkCallbacks& callbacks) override { return host_.run(callbacks); }
  void quit() override { host_.quit(); }
  void dismiss_dialogs() override { host_.dismiss_dialogs(); }
  Status disable_browser_accelerator_keys(const std::string& label) override {
    return host_.disable_browser_accelerator_keys(label);
  }
  Status allow_clipboard_read(const std::string& label) override { return host_.allow_clipboard_read(label); }
  Status set_allow_external_drop(const std::string& label, bool enabled) override {
    return host_.set_allow_external_drop(label, enabled);
  }
  Status set_content_protection(const std::string& label, bool enabled) override {
    return host_.set_content_protection(label, enabled);
  }
  Status reload(const std::string& label) override { return host_.reload(label); }
  Status request_close(const std::string& label) override { return host_.request_close(label); }
  void evaluate(const std::string& label, const std::string& body,
                std::function<void(Result<std::string>)> done) override {
    // `done` may run before this returns, when the label has no window, or later from the event
    // loop once the script ends.
    host_.evaluate(label, body, std::move(done));
  }
  void snapshot_png(const std::string& label, const std::string& path, std::function<void(Status)> done) override {
    host_.snapshot_png(label, path, std::move(done));
  }

 private:
  GtkHost host_;
};

}  // namespace
}  // namespace quillmar::gtk

// C linkage keeps the symbol unmangled, so it matches kEntryPoint; default visibility exports it
// even under a hidden-visibility build.
extern "C" __attribute__((visibility("default"))) quillmar::gtk::DesktopHost* quillmar_make_desktop_host(
    quillmar::gtk::GtkHostOptions* options) {
  // A symbol looked up by name carries no type, so a signature that drifts from EntryPoint must
  // fail here.
  static_assert(std::is_same_v<decltype(&quillmar_make_desktop_host), quillmar::gtk::EntryPoint>);
  // Moves out of the caller's options, which must be non-null and stay the caller's to free.
  return new quillmar::gtk::ModuleHost(std::move(*options));
}
