#pragma once
// The desktop window's icon, from the application id. Main thread only.

#include <gtk/gtk.h>

#include <string>

namespace quillmar::gtk {

// Names the window's icon after `app_id` in the icon theme (the package installs it under
// hicolor), so that window lists and switchers show it. Call before the window is shown.
void set_window_icon(GtkWindow* window, const std::string& app_id);

}  // namespace quillmar::gtk
