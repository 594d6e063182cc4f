/*
 * Gets the desktop host from an entry point looked up by name in the GTK module file.
 */
#include "quillmar/gtk/desktop_host.h"
#include "quillmar/platform/module.h"

namespace quillmar::gtk {

Result<std::unique_ptr<DesktopHost>> load_desktop_host(GtkHostOptions options) {
  QM_ASSIGN_OR_RETURN(void* entry, os::program_module_symbol(QUILLMAR_GTK_MODULE_FILE, std::string(kEntryPoint)));
  auto make = reinterpret_cast<EntryPoint>(entry);
  // `options` is this function's own parameter, so the pointer dies on return.
  return std::unique_ptr<DesktopHost>(make(&options));
}

}  // namespace quillmar::gtk
