#include "quillmar/folders/text_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstdint>

#include "quillmar/records/text.h"

namespace quillmar::folders {

std::string unicode_lower(std::string_view text) {
  // Plain ASCII has no context rules and no lengthening: listings of many files stay off ICU.
  if (records::is_ascii(text)) return records::ascii_lower(text);
  // ICU counts in 32 bits; no name or path comes near that.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // "" is ICU's root locale: no Turkish or Lithuanian special cases. ICU copies
  // ill-formed UTF-8 through unchanged.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            err);
  if (U_FAILURE(err)) return std::string(text);  // an allocation failure inside ICU
  return out;
}

}  // namespace quillmar::folders
