#include "quillmar/records/events.h"

namespace quillmar::records {

// These payloads are built as JSON values before printing, so their keys come out sorted.
std::string sealed_text(const ResourceEncryptErrorSealed& content) { return json::dump(json::to_value(content)); }

Event make_event(std::string_view name, const NotebookIdPayload& payload) {
  return Event{std::string(name), json::dump(json::to_value(payload))};
}

Event make_event(std::string_view name, const ResourceEncryptErrorPayload& payload) {
  return Event{std::string(name), json::dump(json::to_value(payload))};
}

Event make_text_event(std::string_view name, std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return Event{std::string(name), std::move(out)};
}

}  // namespace quillmar::records
