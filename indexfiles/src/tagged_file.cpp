/*
 * Reads a size-limited file whole and gives its bytes a tag, so a later writer can show which
 * version it saw. The tag covers the exact bytes read, and an absent file is a success without
 * bytes, not an error. The second half splits a write error into the failed step and the bare
 * system text, using the label that opens the message, so the labels must match the file layer's
 * wording exactly.
 */
#include "quillmar/indexfiles/tagged_file.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"

namespace quillmar::indexfiles {

// FNV-1a over the bytes, with the decimal length in front: "{}" gives 2-08f44b07b5901a25, and
// empty input keeps the start value, giving 0-cbf29ce484222325.
std::string content_tag(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{}-{:016x}", bytes.size(), hash);
}

Result<std::optional<std::string>> read_capped_file(const std::string& path, std::uint64_t limit,
                                                    std::string_view prefix) {
  const std::string p(prefix);
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A missing path may come with or without an error code; both mean absent.
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    if (!ec || os::is_not_found(ec.value())) return std::optional<std::string>();
    return Status::Error(p + "_stat_failed: " + os::error_text(ec.value()));
  }
  if (st.type() != std::filesystem::file_type::regular) return Status::Error(p + "_not_a_file");
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > limit) return Status::Error(p + "_too_large");
  // The limit is applied again here, since the file can grow after the size check or the size
  // query can fail.
  auto bytes = os::read_file_limited(path, limit);
  if (!bytes.ok()) {
    if (bytes.status().IsNotFound()) return std::optional<std::string>();
    if (bytes.status().code() == StatusCode::kInvalidArgument) return Status::Error(p + "_too_large");
    return Status::Error(p + "_read_failed: " + bytes.status().message());
  }
  return std::optional<std::string>(std::move(bytes).value());
}

Result<TaggedFile> read_tagged_file(const std::string& path, std::uint64_t limit, std::string_view prefix) {
  QM_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_capped_file(path, limit, prefix));
  TaggedFile out;
  // Must come before the move below, which leaves the string's content unspecified.
  if (bytes) out.tag = content_tag(*bytes);
  out.bytes = std::move(bytes);
  return out;
}

namespace {

// The file layer names the step before the OS error text, except for the open of a new
// file, which carries the bare error text.
struct StepLabel {
  std::string_view label;
  WriteStep step;
};
constexpr StepLabel kStepLabels[] = {
    {"create folder: ", WriteStep::kCreateFolder},
    {"write: ", WriteStep::kWriteTemp},
    {"fsync: ", WriteStep::kSyncTemp},
    {"open for fsync: ", WriteStep::kSyncTemp},
    {"rename: ", WriteStep::kRename},
    {"open folder for fsync: ", WriteStep::kRename},
    {"fsync folder: ", WriteStep::kRename},
    {"remove: ", WriteStep::kRename},
};

const StepLabel* label_of(const std::string& msg) {
  // No label is the start of another, so their order is free.
  for (const auto& s : kStepLabels) {
    if (msg.rfind(s.label, 0) == 0) return &s;
  }
  return nullptr;
}

}  // namespace

std::string os_error_of(const Status& failure) {
  const std::string& msg = failure.message();
  const StepLabel* s = label_of(msg);
  return s ? msg.substr(s->label.size()) : msg;
}

WriteFailure describe_write_failure(const Status& failure) {
  const std::string& msg = failure.message();
  if (const StepLabel* s = label_of(msg)) return {s->step, msg.substr(s->label.size())};
  // A fault injected before or after the rename stands for a failed rename.
  if (msg.rfind("injected fault at ", 0) == 0) return {WriteStep::kRename, msg};
  return {WriteStep::kCreateTemp, msg};
}

}  // namespace quillmar::indexfiles
