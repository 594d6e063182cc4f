#pragma once
// The window side of a host without windows, for tests of the page services: every window
// request is refused, every dialog answers `answer`, and ends are recorded.
#include <string>
#include <vector>

#include "quillmar/shell/page_services.h"

namespace quillmar::shell {

class NoWindows final : public PageWindows {
 public:
  Result<std::string> open_page_window(const WindowOptions&) override { return Status::Unavailable("no windows"); }
  Status window_action(const std::string&, WindowAction) override { return Status::Unavailable("no windows"); }
  Status set_decorations(const std::string&, bool) override { return Status::Unavailable("no windows"); }
  Status set_content_protected(const std::string&, bool) override { return Status::Unavailable("no windows"); }
  Result<WindowFlags> window_flags(const std::string&) override { return Status::Unavailable("no windows"); }
  void show_dialog(const std::string&, const DialogRequest& d, DialogDone done) override {
    dialogs.push_back(d);
    done(answer);
  }
  Json answer;  // what every dialog answers
  void end_app(int code) override { ended.push_back(code); }
  std::vector<int> ended;
  std::vector<DialogRequest> dialogs;
};

}  // namespace quillmar::shell
