#include "quillmar/resources/vault_response.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/legacy_resource.h"
#include "quillmar/platform/fd_path.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/thread_priority.h"

namespace quillmar::resources {

namespace {

constexpr std::string_view kAnyOrigin = "*";

std::vector<std::uint8_t> text_body(std::string_view text) { return {text.begin(), text.end()}; }

// A stored type that could break the header block (control bytes, CR, LF) is not sent.
std::string header_safe_mime(const std::string& mime) {
  const bool safe = std::all_of(mime.begin(), mime.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
  return safe ? mime : std::string("application/octet-stream");
}

shell::SchemeAnswer content_answer(int status, const std::string& mime, std::optional<std::string> content_range,
                                   std::vector<std::uint8_t> body) {
  shell::SchemeAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", header_safe_mime(mime));
  if (content_range) a.headers.emplace_back("Content-Range", std::move(*content_range));
  a.headers.emplace_back("Content-Length", std::to_string(body.size()));
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAnyOrigin));
  a.body = std::move(body);
  return a;
}

shell::SchemeAnswer unsatisfiable(std::uint64_t total) {
  shell::SchemeAnswer a;
  a.status = 416;
  a.headers = {{"Content-Range", fmt::format("bytes */{}", total)},
               {"Accept-Ranges", "bytes"},
               {"Access-Control-Allow-Origin", std::string(kAnyOrigin)}};
  a.body = text_body("Range Not Satisfiable");
  return a;
}

shell::SchemeAnswer range_answer(const VaultResponseJob& job, const crypto::ChunkFileHeader& header) {
  const RangeSpec& range = *job.range;
  const std::uint64_t total = header.plain_size;
  if (total == 0 || range.start >= total) return unsatisfiable(total);
  const std::uint64_t last = total - 1;
  // Written so that a start near the top of the range cannot overflow.
  const std::uint64_t end =
      range.end ? std::min(*range.end, last) : range.start + std::min(kOpenRangeLimit - 1, last - range.start);
  if (range.start > end) return unsatisfiable(total);
  crypto::DescriptorReader reader(job.file);
  auto bytes = crypto::decrypt_chunk_file_range(reader, range.start, end, job.key_bytes);
  if (!bytes.ok()) {
    fmt::print(stderr, "[RESOURCE-500-RANGE] path={} | notebook_id={} | err={}\n", job.resource_path, job.notebook_id,
               bytes.status().message());
    return vault_error_answer();
  }
  return content_answer(206, header.mime, fmt::format("bytes {}-{}/{}", range.start, end, total),
                        std::move(bytes->bytes));
}

// The first bytes of the open file show a chunk file.
bool opened_chunk_file(const VaultResponseJob& job) {
  std::uint8_t head[3];
  crypto::DescriptorReader reader(job.file);
  return reader.read_exact_at(0, head, sizeof head).ok() && crypto::has_chunk_file_magic({head, sizeof head});
}

// The whole open file, for the formats decrypted from memory.
Status read_whole(const os::File& file, std::string& out) {
  crypto::DescriptorReader reader(file);
  QM_ASSIGN_OR_RETURN(std::uint64_t size, reader.size());
  out.resize(size);
  auto* at = reinterpret_cast<std::uint8_t*>(out.data());
  QM_ASSIGN_OR_RETURN(std::size_t got, crypto::read_full(reader, at, out.size()));
  out.resize(got);  // a file that shrank meanwhile is read as it now is
  return Status::Ok();
}

shell::SchemeAnswer whole_answer(const VaultResponseJob& job) {
  Result<std::pair<crypto::Bytes, std::string>> content = Status::Error("");
  if (opened_chunk_file(job)) {
    crypto::DescriptorReader reader(job.file);
    auto r = crypto::decrypt_chunk_file(reader, job.key_bytes);
    if (r.ok())
      content = std::pair(std::move(r->plaintext), std::move(r->mime));
    else
      content = r.take_status();
  } else {
    std::string file;
    crypto::Bytes plain;
    if (Status read = read_whole(job.file, file); !read.ok()) {
      content = Status(read.code(), "ファイル読み込みエラー: " + read.message());
    } else if (auto mime = crypto::decrypt_bytes_any_format_into(crypto::as_bytes(file), job.key_bytes, plain);
               mime.ok()) {
      content = std::pair(std::move(plain), std::move(*mime));
    } else {
      content = mime.take_status();
    }
  }
  if (!content.ok()) {
    fmt::print(stderr, "[RESOURCE-500] path={} | notebook_id={} | err={}\n", job.resource_path, job.notebook_id,
               content.status().message());
    return vault_error_answer();
  }
  return content_answer(200, content->second, std::nullopt, std::move(content->first));
}

// Opens the job's file once and checks what was opened; the refusal to send otherwise.
std::optional<shell::SchemeAnswer> open_checked(VaultResponseJob& job) {
  auto file = os::File::open(job.resource_path, os::File::Access::kRead);
  if (!file.ok()) {
    fmt::print(stderr, "[RESOURCE-404] path={} | notebook_id={} | reason=open-failed\n", job.resource_path,
               job.notebook_id);
    return vault_refusal_answer(404);
  }
  // The name may point elsewhere by now (a link swapped since it was resolved): what counts
  // is the file opened, read from here on through its descriptor alone.
  auto opened = os::descriptor_path(file->native());
  if (!opened.ok() || !os::is_within(job.root, *opened)) {
    fmt::print(stderr, "[RESOURCE-FORBIDDEN] path={} notebook_id={} reason=opened-outside-root\n", job.resource_path,
               job.notebook_id);
    return vault_refusal_answer(403);
  }
  job.file = std::move(*file);
  return std::nullopt;
}

}  // namespace

shell::SchemeAnswer vault_refusal_answer(int status) {
  shell::SchemeAnswer a;
  a.status = status;
  a.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAnyOrigin));
  if (status != 400) a.headers.emplace_back("Cache-Control", "no-store");
  const std::string_view body = status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : "Not Found";
  a.body = text_body(body);
  return a;
}

shell::SchemeAnswer vault_error_answer() {
  shell::SchemeAnswer a;
  a.status = 500;
  a.headers = {{"Access-Control-Allow-Origin", std::string(kAnyOrigin)}};
  a.body = text_body("Decrypt Error");
  return a;
}

void vault_response_worker(VaultResponseJob job) {
  // The job is this frame's own: its key bytes wipe themselves on every way out.
  {
    std::optional<os::BackgroundMode> background;
    if (job.lower_priority) background.emplace();
    shell::SchemeAnswer answer;
    try {
      if (auto refused = open_checked(job)) {
        answer = std::move(*refused);
      } else {
        std::optional<crypto::ChunkFileHeader> header;
        if (job.range && opened_chunk_file(job)) {
          // A header that cannot be read sends the request down the whole-file path.
          crypto::DescriptorReader reader(job.file);
          auto h = crypto::read_chunk_file_header(reader, job.key_bytes);
          if (h.ok()) header = std::move(*h);
        }
        answer = header ? range_answer(job, *header) : whole_answer(job);
      }
    } catch (const std::exception& e) {
      fmt::print(stderr, "[RESOURCE-500] path={} | notebook_id={} | err={}\n", job.resource_path, job.notebook_id,
                 e.what());
      answer = vault_error_answer();
    }
    auto responder = std::move(job.responder);
    job.responder = nullptr;
    try {
      if (responder) responder(std::move(answer));
    } catch (const std::exception& e) {
      fmt::print(stderr, "[vault] the answer could not be handed over: {}\n", e.what());
    }
  }
  job.resource_path.clear();
  job.file.close();
  job.key_bytes = crypto::SecretBytes();
}

}  // namespace quillmar::resources
