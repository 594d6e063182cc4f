/*
 * Each function appends a comma, a fixed key and a JSON value, so `out` must already hold an
 * object's earlier member.
 */
#include "quillmar/records/drive_records.h"

namespace quillmar::records {

void write_field_counts(std::string& out, const HeldEventCounts& counts) {
  out += ",\"counts\":";
  json::write(out, counts);
}

void write_field_sealed(std::string& out, const EncryptedBlob& sealed) {
  out += ",\"sealed\":";
  json::write(out, sealed);
}

}  // namespace quillmar::records
