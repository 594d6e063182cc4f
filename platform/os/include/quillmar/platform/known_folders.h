#pragma once
// The user's folders: home, documents, desktop, downloads (xdg-user-dirs, falling back to
// ~/Documents and so on), the temp folder, and the application data folder
// ($XDG_DATA_HOME/quillmar, replaced by --data-dir or QUILLMAR_DATA_DIR). Thread-safe.

#include <string>

namespace quillmar::os {

std::string home_dir();
std::string documents_dir();
std::string desktop_dir();
std::string downloads_dir();
std::string temp_dir();
// $XDG_DATA_HOME/quillmar or ~/.local/share/quillmar.
std::string default_app_data_dir();
// $XDG_CONFIG_HOME/quillmar or ~/.config/quillmar.
std::string default_app_config_dir();

}  // namespace quillmar::os
