#include "quillmar/db/db_util.h"

#include <cerrno>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/percent.h"

namespace quillmar::db {

std::string readonly_uri(std::string_view path) {
  // On Linux a backslash is an ordinary name character and names are bytes, so every byte
  // is escaped as it is: rewriting either would make the URI name another file.
  return "file://" + os::percent_encode(path, "/:") + "?mode=ro";
}

std::int64_t unix_time_millis() {
  std::int64_t ms = os::clock().wall_millis();
  return ms < 0 ? 0 : ms;
}

std::string concat_str_parts(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace quillmar::db
