/*
 * Writes operation-log entries in two forms: compact reply text in a fixed key order, and a JSON
 * value for the file.
 */
#include "quillmar/indexfiles/index_records.h"

namespace quillmar::indexfiles {

std::string write_oplog_entry_list(const std::vector<OpLogEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const OpLogEntry& e = entries[i];
    if (i) out += ',';
    out += "{\"ts\":";
    json::write_string(out, e.ts);
    out += ",\"op\":";
    json::write_string(out, e.op);
    out += ",\"detail\":";
    json::write_string(out, e.detail);
    // Tests presence, not content: an empty string is still written as "debug":"", and only none
    // omits the key.
    if (e.debug) {
      out += ",\"debug\":";
      json::write_string(out, *e.debug);
    }
    out += '}';
  }
  out += ']';
  return out;
}

Json oplog_entry_to_value(const OpLogEntry& entry) {
  Json o = Json::object();
  o["ts"] = entry.ts;
  o["op"] = entry.op;
  o["detail"] = entry.detail;
  if (entry.debug) o["debug"] = *entry.debug;
  return o;
}

}  // namespace quillmar::indexfiles
