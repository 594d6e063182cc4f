#include "quillmar/preserve/staging_verify.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/gcm.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/drive/path_segments.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/json.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"
#include "quillmar/shell/parallel_pool.h"

namespace quillmar::preserve {
namespace {

using crypto::ByteView;
using crypto::SecretBytes;
using Kind = StagingVerifyFailureKind;

constexpr std::string_view kResultsFile = ".kq_prismel_results";
constexpr std::uint32_t kMinMetaLength = 28;
constexpr std::uint32_t kMaxMetaLength = 1024 * 1024;
constexpr std::uint8_t kFinishedMark = 0xFF;
// Threads that check files side by side, the caller among them: one a core, from four (one
// file read while another waits on the disk) up to eight.
std::size_t verify_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 8); }

FileCheck fail(Kind kind) { return FileCheck{kind, 0}; }

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "note" or "resources" with a dot and one or more ASCII letters or digits after it.
bool is_note_file_with_extension(std::string_view name) {
  for (std::string_view stem : {std::string_view("note."), std::string_view("resources.")}) {
    if (name.size() > stem.size() && name.starts_with(stem) &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(), is_ascii_alnum)) {
      return true;
    }
  }
  return false;
}

// "res_" and exactly four ASCII digits.
bool is_numbered_resource_folder(std::string_view name) {
  return name.size() == 8 && name.starts_with("res_") && records::all_ascii_digits(name.substr(4));
}

std::uint64_t elapsed_ms(std::int64_t start_nanos) {
  const std::int64_t d = os::clock().mono_nanos() - start_nanos;
  return d > 0 ? static_cast<std::uint64_t>(d / 1'000'000) : 0;
}

// The whole file through one descriptor that does not follow a final link.
os::SysResult<std::string> read_whole(const std::string& path) {
  auto file = os::File::open(path, os::File::Access::kRead);
  if (!file.ok()) return os::SysResult<std::string>::failure(file.error());
  auto size = file->size();
  if (!size.ok()) return os::SysResult<std::string>::failure(size.error());
  std::string out(*size, '\0');
  auto got = file->read_at(0, out.data(), out.size());
  if (!got.ok()) return os::SysResult<std::string>::failure(got.error());
  out.resize(*got);
  return out;
}

// A blob's nonce and sealed bytes, decoded once; none unless both are whole hex and the
// nonce and the tag have room.
struct DecodedBlob {
  crypto::Bytes nonce;
  crypto::Bytes sealed;
};
std::optional<DecodedBlob> decode_blob(const crypto::EncryptedBlob& blob) {
  auto nonce = crypto::decode_hex(blob.nonce);
  if (!nonce.ok() || nonce->size() != crypto::kGcmNonceBytes) return std::nullopt;
  auto sealed = crypto::decode_hex(blob.ciphertext);
  if (!sealed.ok() || sealed->size() < crypto::kGcmTagBytes) return std::nullopt;
  return DecodedBlob{std::move(*nonce), std::move(*sealed)};
}

// Whether the decoded blob opens under `key`; `plain` (its size) is wiped after.
bool blob_opens(const DecodedBlob& blob, ByteView key, crypto::Bytes& plain) {
  const bool ok = crypto::gcm_open(key, blob.nonce.data(), {}, blob.sealed, plain.data()).ok();
  crypto::wipe(plain.data(), plain.size());
  return ok;
}

FileCheck verify_full_file(const std::string& path, ByteView key, const std::optional<ByteView>& source_key) {
  auto text = read_whole(path);
  if (!text.ok()) return fail(Kind::kUnreadable);
  auto parsed = crypto::parse_encrypted_blob_json(*text);
  if (!parsed.ok()) return fail(Kind::kMalformed);
  auto blob = decode_blob(*parsed);
  if (!blob) return fail(Kind::kMalformed);
  crypto::Bytes plain(blob->sealed.size() - crypto::kGcmTagBytes);
  if (blob_opens(*blob, key, plain)) return FileCheck{std::nullopt, text->size()};
  if (source_key && blob_opens(*blob, *source_key, plain)) return fail(Kind::kEncryptedWithSourceKey);
  return fail(Kind::kAuthFailed);
}

struct ListedFile {
  std::string rel;
  std::string full;
  bool regular = false;
};

struct Walked {
  std::vector<ListedFile> files;
  std::optional<std::string> unreadable;  // the folder that could not be listed
};

// Depth first from an explicit stack of folders; folders reached through a link are never
// entered. With a pool, its threads take folders from the one stack side by side (listing a
// folder is mostly kernel work, and a notebook holds a folder or two per note); the files
// come out in no particular order, which the caller's sort makes whole. The first folder
// that cannot be listed ends the walk for every thread.
Walked list_staging_files(const std::string& staging, shell::ParallelPool* pool) {
  // A folder waiting to be listed is opened through its parent's listing, kept open while
  // any of its children waits (at most the folders on the way down), so that no full path
  // is looked up again for every folder.
  struct Pending {
    std::shared_ptr<const os::DirListing> parent;  // null for the staging folder itself
    std::string name;                              // as listed, in the parent
    std::string full;
    std::string rel;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Pending> stack;
  std::size_t listing_now = 0;  // folders taken from the stack and not yet listed
  std::optional<std::string> unreadable;
  std::exception_ptr error;  // thrown by a listing (out of memory): rethrown once all stopped
  const std::size_t threads = pool ? pool->size() : 1;
  std::vector<std::vector<ListedFile>> found(threads);
  stack.push_back({nullptr, "", staging, ""});

  // Lists one folder: its files into `files`, its subfolders into `folders`; false when
  // it could not be listed whole.
  const auto list_one = [](Pending& dir, std::vector<ListedFile>& files, std::vector<Pending>& folders) {
    if (os::fault_errno("preserve.verify.list") != 0) return false;
    auto opened = dir.parent ? dir.parent->open_child(dir.name, os::FollowLinks::kNo) : os::DirListing::open(dir.full);
    if (!opened.ok()) return false;
    dir.parent.reset();
    auto listing = std::make_shared<os::DirListing>(std::move(*opened));
    os::DirListing::Entry e;
    for (;;) {
      const auto step = listing->next_type(e);
      if (step == os::DirListing::Step::kEnd) return true;
      if (step == os::DirListing::Step::kUnreadable) return false;
      std::string name = records::to_valid_utf8(e.name);
      std::string child_rel = dir.rel.empty() ? std::move(name) : dir.rel + "/" + name;
      std::string full = dir.full + "/" + e.name;
      if (e.is_dir && !e.is_link) {
        folders.push_back({listing, e.name, std::move(full), std::move(child_rel)});
      } else {
        // Anything but a regular file (a link, a device, a pipe) is never opened.
        files.push_back({std::move(child_rel), std::move(full), e.is_regular && !e.is_link});
      }
    }
  };
  const auto walker = [&](std::size_t slot) {
    std::vector<Pending> folders;
    for (;;) {
      Pending dir;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return unreadable || error || !stack.empty() || listing_now == 0; });
        if (unreadable || error || stack.empty()) return;  // failed, or nothing left anywhere
        dir = std::move(stack.back());
        stack.pop_back();
        ++listing_now;
      }
      bool listed = false;
      std::exception_ptr thrown;
      try {
        listed = list_one(dir, found[slot], folders);
      } catch (...) {
        thrown = std::current_exception();
      }
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        --listing_now;
        if (thrown) {
          if (!error) error = thrown;
          wake = true;
        } else if (!listed) {
          if (!unreadable) unreadable = dir.rel.empty() ? "." : dir.rel;
          wake = true;
        } else {
          wake = !folders.empty() || listing_now == 0;
          for (Pending& f : folders) stack.push_back(std::move(f));
        }
      }
      folders.clear();
      if (wake) cv.notify_all();
    }
  };
  if (pool) {
    pool->for_each_index(threads, walker, /*caller_helps=*/true);
  } else {
    walker(0);
  }
  if (error) std::rethrow_exception(error);

  Walked out;
  if (unreadable) {
    out.unreadable = std::move(unreadable);
    return out;
  }
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  out.files.reserve(total);
  for (auto& f : found) std::move(f.begin(), f.end(), std::back_inserter(out.files));
  return out;
}

}  // namespace

StagingFileClass classify_staging_file(std::string_view rel_path) {
  const auto segs = drive::collect_path_segments(rel_path, '/');
  const std::size_t n = segs.size();
  const std::string_view last = segs.back();
  if (n == 1) return last == kResultsFile ? StagingFileClass::kFull : StagingFileClass::kSkip;
  if (n < 4) return StagingFileClass::kSkip;
  if (n == 4 && segs[2] == "._history") {
    return last.size() >= 4 && last.ends_with(".enc") ? StagingFileClass::kFull : StagingFileClass::kSkip;
  }
  if (segs[2] != "._data") return StagingFileClass::kSkip;
  if (n == 4) {
    const bool note_file =
        last == ".noteinfo" || last == "note" || last == "resources" || is_note_file_with_extension(last);
    return note_file ? StagingFileClass::kFull : StagingFileClass::kSkip;
  }
  if (n == 5 && is_numbered_resource_folder(segs[3])) {
    return last.ends_with(".tmp") ? StagingFileClass::kSkip : StagingFileClass::kPartial;
  }
  return last == ".manifest" ? StagingFileClass::kFull : StagingFileClass::kSkip;
}

bool encrypted_blob_shape_ok(const crypto::EncryptedBlob& blob) { return decode_blob(blob).has_value(); }

std::optional<std::string> check_staging_notebookinfo_key(const std::string& staging, ByteView key) {
  const std::string unreadable = "notebookinfo-unreadable";
  auto text = os::read_file(staging + "/.notebookinfo");
  if (!text.ok()) return unreadable;
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return unreadable;
  auto enc = doc->find("encryption");
  if (enc == doc->end() || !enc->is_object()) return unreadable;
  auto verify = enc->find("verify_blob");
  if (verify == enc->end()) return unreadable;
  auto blob = crypto::encrypted_blob_from_value(*verify);
  if (!blob.ok() || !encrypted_blob_shape_ok(*blob)) return unreadable;
  auto plain = crypto::decrypt_blob(*blob, key);
  if (!plain.ok() || crypto::as_text(*plain) != crypto::kVerifyBlobLabel) return "notebookinfo-key-mismatch";
  return std::nullopt;
}

FileCheck verify_chunk_at(const os::File& file, const crypto::ChunkFileHeader& header, ByteView key,
                          std::uint32_t index, std::uint64_t expected) {
  const std::size_t record = static_cast<std::size_t>(expected) + crypto::kRecordOverhead;
  // Opened in place: the plaintext overwrites its ciphertext and is wiped from there. The
  // thread keeps a buffer of the writer's record size, so a walk over many resources does
  // not take fresh pages for every record; a larger record gets its own.
  constexpr std::size_t kKeptRecord = crypto::kWriterChunkSize + crypto::kRecordOverhead;
  thread_local std::unique_ptr<std::uint8_t[]> kept;
  std::unique_ptr<std::uint8_t[]> own;
  if (record <= kKeptRecord && !kept) kept.reset(new std::uint8_t[kKeptRecord]);
  if (record > kKeptRecord) own.reset(new std::uint8_t[record]);
  std::uint8_t* const buf = own ? own.get() : kept.get();
  auto got = file.read_at(header.record_offset(index), buf, record);
  if (!got.ok() || *got != record) return fail(Kind::kIncomplete);
  crypto::Bytes aad;
  switch (header.version) {
    case 2:
      aad = crypto::chunk_aad_v2(header.raw_header, index, header.chunk_count);
      break;
    case 3:
      aad = crypto::chunk_aad_v3(header.raw_header, index, header.chunk_count);
      break;
    default:
      aad = crypto::chunk_aad_v4(header.raw_header, index, header.chunk_count);
      break;
  }
  const ByteView chunk_key = header.version == 4 ? header.file_key.view() : key;
  std::uint8_t* body = buf + crypto::kGcmNonceBytes;
  const bool opened = crypto::gcm_open(chunk_key, buf, aad, ByteView(body, record - crypto::kGcmNonceBytes), body).ok();
  crypto::wipe(body, static_cast<std::size_t>(expected));
  if (!opened) return fail(Kind::kChunkAuthFailed);
  return FileCheck{std::nullopt, record};
}

FileCheck verify_staging_file(const std::string& path, ByteView key, const std::optional<ByteView>& source_key) {
  auto file = os::File::open(path, os::File::Access::kRead);
  if (!file.ok()) return fail(Kind::kUnreadable);
  auto size = file->size();
  if (!size.ok()) return fail(Kind::kUnreadable);

  crypto::Bytes head(3);
  auto got = file->read_at(0, head.data(), 3);
  if (!got.ok() || *got != 3 || head[0] != 'K' || head[1] != 'Q' || head[2] < 2 || head[2] > 4) {
    return fail(Kind::kMalformed);
  }
  static constexpr std::size_t kHeaderLength[] = {crypto::kHeaderV2Size, crypto::kHeaderV3Size, crypto::kHeaderV4Size};
  const std::size_t header_length = kHeaderLength[head[2] - 2];
  if (*size < header_length) return fail(Kind::kIncomplete);
  head.resize(header_length);
  got = file->read_at(3, head.data() + 3, header_length - 3);
  if (!got.ok() || *got != header_length - 3) return fail(Kind::kIncomplete);

  const std::uint32_t meta_length = be32(head.data() + header_length - 4);
  if (meta_length < kMinMetaLength || meta_length > kMaxMetaLength) return fail(Kind::kMalformed);
  if (*size < header_length + meta_length) return fail(Kind::kIncomplete);
  head.resize(header_length + meta_length);
  got = file->read_at(header_length, head.data() + header_length, meta_length);
  if (!got.ok() || *got != meta_length) return fail(Kind::kIncomplete);
  if (head[3] != kFinishedMark) return fail(Kind::kIncomplete);

  // The geometry is plain header text: judged before any key, so a misshapen file reads
  // as malformed rather than as a key failure.
  const std::uint32_t chunk_size = be32(head.data() + 4);
  const std::uint32_t count = be32(head.data() + 8);
  const std::uint64_t plain_size = be64(head.data() + 12);
  if (chunk_size < 1 || chunk_size > crypto::kMaxChunkSize || count < 1) return fail(Kind::kMalformed);
  std::uint64_t last_length = 0;
  if (plain_size > 0) {
    if (count != (plain_size + chunk_size - 1) / chunk_size) return fail(Kind::kMalformed);
    last_length = plain_size - std::uint64_t{chunk_size} * (count - 1);
  } else if (count != 1) {
    return fail(Kind::kMalformed);
  }

  auto header = crypto::parse_chunk_file_header(head, key);
  if (!header.ok()) {
    if (source_key && crypto::parse_chunk_file_header(head, *source_key).ok()) {
      return fail(Kind::kEncryptedWithSourceKey);
    }
    return fail(Kind::kAuthFailed);
  }
  const std::uint64_t expected_size = header->data_offset +
                                      std::uint64_t{count - 1} * (chunk_size + crypto::kRecordOverhead) + last_length +
                                      crypto::kRecordOverhead;
  if (*size != expected_size) return fail(Kind::kIncomplete);

  FileCheck first = verify_chunk_at(*file, *header, key, 0, count == 1 ? last_length : chunk_size);
  if (first.failure) return first;
  std::uint64_t bytes = header_length + meta_length + first.bytes;
  if (count > 1) {
    FileCheck tail = verify_chunk_at(*file, *header, key, count - 1, last_length);
    if (tail.failure) return tail;
    bytes += tail.bytes;
  }
  return FileCheck{std::nullopt, bytes};
}

Result<StagingDecryptVerifyStats> verify_staging_tree(const std::string& staging, ByteView key,
                                                      const std::optional<ByteView>& source_key,
                                                      const VerifyGuard& guard) {
  if (key.size() != 32) return Status::Error("verify_invalid_key");
  const std::int64_t start = os::clock().mono_nanos();
  StagingDecryptVerifyStats stats;
  // A few threads list folders and then check files side by side (reading and decrypting
  // one file while another waits on the disk).
  std::optional<shell::ParallelPool> pool;
  try {
    pool.emplace(verify_threads());
  } catch (const std::system_error&) {
    // no threads to be had: the caller walks and checks alone
  }
  Walked walked = list_staging_files(staging, pool ? &*pool : nullptr);
  if (walked.unreadable) {
    stats.failure_count = 1;
    stats.failures.push_back({*walked.unreadable, Kind::kUnreadable});
    stats.elapsed_ms = elapsed_ms(start);
    return stats;
  }
  // By relative path, bytewise. Two names that differ only in bytes that are not UTF-8 share
  // one relative path; their full paths keep the order the same from walk to walk.
  std::sort(walked.files.begin(), walked.files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.rel != b.rel ? a.rel < b.rel : a.full < b.full; });
  stats.files_total = walked.files.size();
  // The files between two guards are checked side by side; their outcomes are taken in the
  // sorted order, so the answer is the one a loop over the files would give.
  struct Outcome {
    StagingFileClass cls = StagingFileClass::kSkip;
    FileCheck check;
    std::uint64_t ms = 0;
  };
  std::vector<Outcome> outcomes(kGuardEveryFiles);
  const auto check_file = [&](std::size_t batch_start, std::size_t k) {
    const ListedFile& f = walked.files[batch_start + k];
    Outcome& out = outcomes[k];
    out = Outcome{classify_staging_file(f.rel), FileCheck{}, 0};
    if (out.cls == StagingFileClass::kSkip) return;
    if (!f.regular) {
      out.check = fail(Kind::kNotRegularFile);
      return;
    }
    const std::int64_t file_start = os::clock().mono_nanos();
    out.check = out.cls == StagingFileClass::kFull ? verify_full_file(f.full, key, source_key)
                                                   : verify_staging_file(f.full, key, source_key);
    out.ms = elapsed_ms(file_start);
  };
  for (std::size_t begin = 0; begin < walked.files.size(); begin += kGuardEveryFiles) {
    if (auto reason = guard()) return Status::Error(*reason);
    const std::size_t n = std::min(kGuardEveryFiles, walked.files.size() - begin);
    for (std::size_t k = 0; k < n; ++k) QM_TRY(os::fault_point("preserve.verify.file"));  // one before each file
    const auto one = [&](std::size_t k) { check_file(begin, k); };
    if (pool) {
      pool->for_each_index(n, one, /*caller_helps=*/true);
    } else {
      for (std::size_t k = 0; k < n; ++k) one(k);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const Outcome& o = outcomes[k];
      if (o.cls == StagingFileClass::kSkip) {
        ++stats.skipped;
        continue;
      }
      const bool full = o.cls == StagingFileClass::kFull;
      (full ? stats.full_ms : stats.partial_ms) += o.ms;
      if (!o.check.failure) {
        ++(full ? stats.full_verified : stats.partial_verified);
        stats.bytes_read += o.check.bytes;
        continue;
      }
      ++stats.failure_count;
      if (stats.failures.size() < kMaxRecordedFailures) {
        stats.failures.push_back({walked.files[begin + k].rel, *o.check.failure});
      }
    }
  }
  stats.elapsed_ms = elapsed_ms(start);
  return stats;
}

std::string format_verify_failures(const StagingDecryptVerifyStats& stats) {
  std::string out = "staging_verify_failed: count=" + std::to_string(stats.failure_count) + " ";
  const std::size_t named = std::min<std::size_t>(5, stats.failures.size());
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += ' ';
    out += records::staging_verify_kind_name(stats.failures[i].kind);
    out += ':';
    out += stats.failures[i].rel_path;
  }
  return out;
}

}  // namespace quillmar::preserve
