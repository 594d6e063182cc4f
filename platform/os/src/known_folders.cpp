/*
 * Works out the user's folders from environment variables, the XDG user-dirs file and the password
 * database. Each lookup ends in a fixed fallback, so there is no error to report, and nothing here
 * creates the folder or checks that it exists.
 */
#include "quillmar/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "quillmar/platform/paths.h"

namespace quillmar::os {
namespace {

// A relative or empty value counts as unset; otherwise the result would depend on the working
// directory.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0' && is_absolute(v)) ? std::string(v) : fallback;
}

// Reads XDG_<KEY>_DIR from ~/.config/user-dirs.dirs ("$HOME/Documents" form).
std::string user_dir(const std::string& key, const std::string& fallback_name) {
  std::string home = home_dir();
  std::ifstream f(join(env_or("XDG_CONFIG_HOME", join(home, ".config")), "user-dirs.dirs"));
  std::string line, want = "XDG_" + key + "_DIR=";
  // A missing file makes the first getline fail, which leads straight to the fallback.
  while (std::getline(f, line)) {
    if (line.rfind(want, 0) != 0) continue;
    std::string v = line.substr(want.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // With home `/home/u`, `$HOME/Docs` loses its first 5 characters and becomes `/home/u/Docs`.
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    // A relative value does not end the search: a later line with the same key can still answer.
    if (is_absolute(v)) return v;
  }
  return join(home, fallback_name);
}

}  // namespace

std::string home_dir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && is_absolute(h)) return h;
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string documents_dir() { return user_dir("DOCUMENTS", "Documents"); }
std::string desktop_dir() { return user_dir("DESKTOP", "Desktop"); }
std::string downloads_dir() { return user_dir("DOWNLOAD", "Downloads"); }
std::string temp_dir() { return env_or("TMPDIR", "/tmp"); }

std::string default_app_data_dir() {
  return join(env_or("XDG_DATA_HOME", join(home_dir(), ".local/share")), "quillmar");
}
std::string default_app_config_dir() {
  return join(env_or("XDG_CONFIG_HOME", join(home_dir(), ".config")), "quillmar");
}

}  // namespace quillmar::os
