#pragma once
// Window labels whose web view already had a once-per-window setting applied.
// Thread safety: poisonable locks; any thread.
#include <set>
#include <string>
#include <string_view>

#include "quillmar/platform/mutex.h"

namespace quillmar::app {

struct ClipboardPromptSuppressedState final {
  static constexpr std::string_view kStateName = "ClipboardPromptSuppressedState";
  Poisonable<std::set<std::string>> labels{"ClipboardPromptSuppressedState"};
};

struct BrowserAcceleratorSuppressedState final {
  static constexpr std::string_view kStateName = "BrowserAcceleratorSuppressedState";
  Poisonable<std::set<std::string>> labels{"BrowserAcceleratorSuppressedState"};
};

}  // namespace quillmar::app
