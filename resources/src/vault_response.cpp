#include "quillmar/resources/vault_response.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/legacy_resource.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/fd_path.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/thread_priority.h"
#include "quillmar/resources/vault_read_ahead.h"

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

// The last byte an answer to `range` sends, when it is satisfiable.
std::optional<std::uint64_t> range_end(const RangeSpec& range, std::uint64_t total) {
  if (total == 0 || range.start >= total) return std::nullopt;
  const std::uint64_t last = total - 1;
  // Written so that a start near the top of the range cannot overflow.
  const std::uint64_t end =
      range.end ? std::min(*range.end, last) : range.start + std::min(kOpenRangeLimit - 1, last - range.start);
  if (range.start > end) return std::nullopt;
  return end;
}

// How long a request waits for its range while the worker before it is still opening it:
// far longer than that takes, and short enough that a stuck read costs little.
constexpr std::chrono::milliseconds kReadAheadWait{2000};

shell::SchemeAnswer range_answer(const VaultResponseJob& job, const RangeFile& file,
                                 const std::optional<RangeSource>& source) {
  const RangeSpec& range = *job.range;
  const std::uint64_t total = file.plain_size;
  const auto end = range_end(range, total);
  if (!end) return unsatisfiable(total);
  const std::string content_range = fmt::format("bytes {}-{}/{}", range.start, *end, total);
  if (source) {
    if (auto ahead = vault_read_ahead().take(*source, range.start, *end, job.key_bytes, kReadAheadWait))
      return content_answer(206, file.mime, content_range, std::move(*ahead));
  }
  crypto::DescriptorReader reader(job.file);
  auto bytes = crypto::decrypt_chunk_file_range(reader, range.start, *end, job.key_bytes);
  if (!bytes.ok()) {
    fmt::print(stderr, "[RESOURCE-500-RANGE] path={} | notebook_id={} | err={}\n", job.resource_path, job.notebook_id,
               bytes.status().message());
    return vault_error_answer();
  }
  return content_answer(206, file.mime, content_range, std::move(bytes->bytes));
}

// How many ranges after an open range are opened ahead (the store holds as many). One is
// not enough: opening 4 MiB takes about as long as sending it, so the next request would
// wait for its bytes. With four, each worker opens only the range past those its
// predecessors are opening, and the openings run side by side, each with about four
// answers' time to finish (three were sometimes late once the worker sends its own answer
// before it opens ahead).
constexpr int kRangesAhead = 4;

// After an open range (a player or a download reading on), the ranges after it are opened
// once this one is handed over, for the requests that will ask for them. A range another
// worker is already opening is left to it.
void open_next_ranges(const VaultResponseJob& job, const RangeFile& file, const RangeSource& source) {
  if (job.range->end) return;
  auto end = range_end(*job.range, file.plain_size);
  std::vector<std::pair<RangeSpec, std::shared_ptr<VaultReadAhead::Entry>>> opening;
  for (int i = 0; i < kRangesAhead && end && *end + 1 < file.plain_size; ++i) {
    const RangeSpec next{*end + 1, std::nullopt};
    end = range_end(next, file.plain_size);
    if (auto entry = vault_read_ahead().begin(source, next.start, *end, job.key_bytes, file))
      opening.emplace_back(RangeSpec{next.start, *end}, std::move(entry));
  }
  // Each range is opened on a thread of its own (this one takes the first), so that the
  // ranges of a reader that has just started or jumped are ready about as soon as one.
  // Every entry begun is filled, if only with a failure, which sends its request down the
  // ordinary path (and says why there).
  auto open_one = [&job](const RangeSpec& range, const std::shared_ptr<VaultReadAhead::Entry>& entry) {
    std::optional<crypto::Bytes> opened;
    try {
      crypto::DescriptorReader reader(job.file);
      auto bytes = crypto::decrypt_chunk_file_range(reader, range.start, *range.end, job.key_bytes);
      if (bytes.ok()) opened = std::move(bytes->bytes);
    } catch (const std::exception&) {
      opened.reset();
    }
    vault_read_ahead().fill(entry, std::move(opened));
  };
  std::vector<std::thread> helpers;
  helpers.reserve(opening.size());  // so that only a thread's start can throw below, before it runs
  for (std::size_t i = 1; i < opening.size(); ++i) {
    const auto& item = opening[i];
    try {
      helpers.emplace_back([&open_one, &item, lower = job.lower_priority] {
        std::optional<os::BackgroundMode> background;
        if (lower) background.emplace();
        open_one(item.first, item.second);
      });
    } catch (const std::system_error&) {
      open_one(item.first, item.second);  // no thread to be had: opened here, before the first
    }
  }
  if (!opening.empty()) open_one(opening[0].first, opening[0].second);
  for (auto& t : helpers) t.join();
  for (const auto& [range, entry] : opening) vault_read_ahead().settle(entry);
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
    std::optional<RangeFile> file;
    std::optional<RangeSource> source;
    try {
      if (auto refused = open_checked(job)) {
        answer = std::move(*refused);
      } else {
        // Without the opened file's stamp nothing is taken from, or given to, the read-ahead.
        if (job.range) {
          if (auto stamp = os::stat_fd(job.file.native()); stamp.ok()) source = RangeSource{job.resource_path, *stamp};
        }
        // The same opened file under the same key as ranges read ahead: its header was read
        // for them, and says the same now.
        if (source) file = vault_read_ahead().file_of(*source, job.key_bytes);
        if (!file && job.range && opened_chunk_file(job)) {
          // A header that cannot be read sends the request down the whole-file path.
          crypto::DescriptorReader reader(job.file);
          auto h = crypto::read_chunk_file_header(reader, job.key_bytes);
          if (h.ok()) file = RangeFile{h->plain_size, std::move(h->mime)};
        }
        answer = file ? range_answer(job, *file, source) : whole_answer(job);
      }
    } catch (const std::exception& e) {
      fmt::print(stderr, "[RESOURCE-500] path={} | notebook_id={} | err={}\n", job.resource_path, job.notebook_id,
                 e.what());
      answer = vault_error_answer();
    }
    auto responder = std::move(job.responder);
    job.responder = nullptr;
    const bool sent_range = answer.status == 206;
    try {
      (void)os::fault_point("vault.answer");
      if (responder) responder(std::move(answer));
    } catch (const std::exception& e) {
      fmt::print(stderr, "[vault] the answer could not be handed over: {}\n", e.what());
    }
    responder = nullptr;  // released at once: the host's side of the request goes with it
    if (sent_range && file && source) {
      try {
        open_next_ranges(job, *file, *source);
      } catch (const std::exception& e) {
        fmt::print(stderr, "[vault] read-ahead failed: {}\n", e.what());
      }
    }
  }
  job.resource_path.clear();
  job.file.close();
  job.key_bytes = crypto::SecretBytes();
}

}  // namespace quillmar::resources
