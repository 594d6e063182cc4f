// libFuzzer target (built with -DQUILLMAR_FUZZ=ON, see scripts/fuzz.sh): the JSON text
// parsers and the writer. Any text either parses the same way by both parsers, with the
// same value, or fails in both with the same message; what the writer makes of a parsed
// value parses back to that value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillmar/records/json.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::DocValue doc;
  json::SyntaxError error;
  const bool parsed = json::parse_document(text, doc, error);
  const Result<Json> direct = json::parse(text);
  require(parsed == direct.ok());
  if (!parsed) {
    require(direct.status().message() == error.reason + json::position_suffix(text, error.offset));
    return 0;
  }
  const Json value = json::to_json(doc);
  require(value == *direct);
  json::describe(doc);
  const std::string written = json::dump(value);
  const Result<Json> again = json::parse(written);
  require(again.ok() && *again == value);
  return 0;
}
