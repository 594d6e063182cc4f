#include "quillmar/shell/scheme.h"

#include <atomic>
#include <memory>

#include "quillmar/records/text.h"

namespace quillmar::shell {

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (records::ascii_equal_ignoring_case(n, name)) return &v;
  }
  return nullptr;
}

namespace {

// Shared by every copy of one responder; its end answers a request nobody answered.
struct OnceState {
  std::function<void(SchemeAnswer)> finish;
  SchemeAnswer unanswered;
  std::atomic<bool> done{false};

  void answer(SchemeAnswer a) {
    if (done.exchange(true)) return;
    auto f = std::move(finish);
    f(std::move(a));
  }
  ~OnceState() {
    try {
      if (!done.load()) answer(std::move(unanswered));
    } catch (...) {
      // A host that cannot finish a request any more (its loop has ended) has nobody to tell.
    }
  }
};

}  // namespace

SchemeResponder once_responder(std::function<void(SchemeAnswer)> finish, SchemeAnswer unanswered) {
  auto state = std::make_shared<OnceState>();
  state->finish = std::move(finish);
  state->unanswered = std::move(unanswered);
  return [state](SchemeAnswer a) { state->answer(std::move(a)); };
}

}  // namespace quillmar::shell
