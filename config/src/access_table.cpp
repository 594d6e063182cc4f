/*
 * Decides whether a window may call one of the shell's operations. The operation is looked up by
 * its exact text in a constant table, and the row found selects which label patterns the calling
 * window is matched against. An operation without a row is refused for every window. The refusal
 * text is built separately and consults no table, so a caller asks for the decision first.
 */
#include "quillmar/config/access_table.h"

#include <array>

#include "quillmar/platform/glob.h"

namespace quillmar::config {

namespace {

// Glob patterns: "note-7" fits "note-*", while a label such as "settings" fits none and is refused
// even for listed operations.
constexpr std::array<std::string_view, 3> kAllWindows = {"compact-*", "main", "note-*"};
constexpr std::array<std::string_view, 1> kMainOnly = {"main"};

// The operations of the shell's services that this host serves, with their grants.
struct Grant {
  std::string_view operation;
  // False still means only the labels in kAllWindows, not any label at all.
  bool main_only;
};
// The size must equal the number of rows. Too many rows do not compile, but too few leave blank
// ones whose empty operation name would be granted to all the listed windows.
constexpr std::array<Grant, 60> kGrants = {{
    {"app|version", false},
    {"app|name", false},
    {"app|identifier", false},
    {"dialog|message", false},
    {"dialog|open", false},
    {"dialog|save", false},
    {"event|emit", false},
    {"event|emit_to", false},
    {"event|listen", false},
    {"event|unlisten", false},
    {"fs|copy_file", false},
    {"fs|exists", false},
    {"fs|lstat", false},
    {"fs|mkdir", false},
    {"fs|read_dir", false},
    {"fs|read_file", false},
    {"fs|read_files", false},
    {"fs|read_text_file", false},
    {"fs|remove", false},
    {"fs|remove_tree", false},
    {"fs|rename", false},
    {"fs|stat", false},
    {"fs|walk", false},
    {"fs|write_file", false},
    {"fs|write_files", false},
    {"fs|write_text_file", false},
    {"opener|open_url", false},
    {"path|resolve_directory", false},
    {"process|exit", false},
    {"process|restart", false},
    {"resources|close", false},
    {"store|load", false},
    {"store|get", false},
    {"store|set", false},
    {"store|has", false},
    {"store|delete", false},
    {"store|clear", false},
    {"store|keys", false},
    {"store|entries", false},
    {"store|save", false},
    {"updater|check", false},
    {"updater|download", false},
    {"updater|download_and_install", false},
    {"updater|install", false},
    {"webview|create_webview_window", false},
    {"window|close", false},
    {"window|destroy", false},
    {"window|minimize", false},
    {"window|unminimize", false},
    {"window|focus", false},
    {"window|set_content_protected", false},
    {"window|theme", false},
    {"window|is_decorated", false},
    {"window|is_focused", false},
    {"window|is_maximized", false},
    {"window|is_minimized", false},
    {"window|get_all_windows", false},
    {"window|start_dragging", false},
    {"window|set_decorations", true},
    {"window|toggle_maximize", true},
}};

// A template because the two pattern lists differ in length.
template <std::size_t N>
bool any_match(const std::array<std::string_view, N>& patterns, std::string_view label) {
  for (auto p : patterns) {
    if (os::glob_match(p, label)) return true;
  }
  return false;
}

}  // namespace

bool operation_allowed(std::string_view operation, std::string_view label) {
  for (const auto& g : kGrants) {
    if (g.operation != operation) continue;
    // The first row with the name settles the answer, so a second row for the same operation would
    // have no effect. For "window|toggle_maximize", "main" is admitted and "note-3" is refused.
    return g.main_only ? any_match(kMainOnly, label) : any_match(kAllWindows, label);
  }
  return false;
}

std::string acl_refusal(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

}  // namespace quillmar::config
