#include "window_icon.h"

namespace quillmar::gtk {

void set_window_icon(GtkWindow* window, const std::string& app_id) {
  // GTK loads the named icon from the theme at the sizes it has and sets them as the
  // window's _NET_WM_ICON on X11; without the icon installed the window keeps the default.
  gtk_window_set_icon_name(window, app_id.c_str());
}

}  // namespace quillmar::gtk
