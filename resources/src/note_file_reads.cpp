#include "quillmar/resources/note_file_reads.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {

namespace {

constexpr const char* kNotText = "stream did not contain valid UTF-8";

// A file's bytes: none when it does not exist, or the read error's text.
struct FileRead {
  std::optional<std::string> bytes;
  std::optional<std::string> error;
};

FileRead read_whole_file(const std::string& path) {
  auto bytes = os::read_file(path);
  if (bytes.ok()) return {std::move(*bytes), std::nullopt};
  if (bytes.status().code() == StatusCode::kNotFound) return {};
  return {std::nullopt, bytes.status().message()};
}

records::EncryptedNoteReadResult open_note_file(const std::string& path, crypto::ByteView key) {
  records::EncryptedNoteReadResult item{path, std::nullopt, std::nullopt};
  FileRead read = read_whole_file(path);
  if (!read.bytes) {
    item.error = std::move(read.error);
    return item;
  }
  // The JSON reader refuses any byte that is not UTF-8, so text it accepts needs no check
  // of its own; only a refused file is checked, to report a file that is not text as such.
  auto blob = crypto::parse_encrypted_blob_json(*read.bytes);
  if (!blob.ok()) {
    item.error = records::is_valid_utf8(*read.bytes) ? "parse error: " + blob.status().message() : kNotText;
    return item;
  }
  auto plain = crypto::decrypt_blob(*blob, key);
  if (!plain.ok()) {
    item.error = plain.status().message();
    return item;
  }
  const std::string_view text = crypto::as_text(plain->view());
  if (auto fault = records::find_utf8_fault(text)) {
    item.error = "utf8 error: " + records::describe_utf8_fault(*fault);
    return item;
  }
  item.plaintext = std::string(text);
  return item;
}

records::PlainNoteReadResult read_plain_note_file(const std::string& path) {
  FileRead read = read_whole_file(path);
  if (read.bytes && !records::is_valid_utf8(*read.bytes)) return {path, std::nullopt, kNotText};
  return {path, std::move(read.bytes), std::move(read.error)};
}

// Items 0..n-1 made by `make` on the calling thread and, a few ahead, on a helper job,
// handed to `sink` in order on the calling thread. An item is claimed under the lock and
// made outside it; the caller, finding its next item not made, makes the next unclaimed
// one itself rather than wait for a helper that may not have started, so it only ever
// waits for an item being made. On the way out it stops the helper and waits for the item
// in hand: the helper then touches nothing but the shared state.
constexpr std::size_t kReadAhead = 32;

// What the caller and the helper share (see make_in_order_with_help).
template <class Item>
struct OrderedMaking {
  Mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Item>> ring GUARDED_BY(mu) = std::vector<std::optional<Item>>(kReadAhead);
  std::size_t n = 0;  // set before the helper starts
  std::size_t next GUARDED_BY(mu) = 0;
  std::size_t written GUARDED_BY(mu) = 0;
  std::size_t in_flight GUARDED_BY(mu) = 0;
  bool stop GUARDED_BY(mu) = false;
  std::exception_ptr failed GUARDED_BY(mu);
  const std::function<Item(std::size_t)>* make = nullptr;

  bool can_claim() const REQUIRES(mu) { return !stop && !failed && next < n && next < written + kReadAhead; }
  bool helper_done() const REQUIRES(mu) { return stop || failed || next >= n; }
  // Claims the next item under `lock` and makes it outside. Left out of the analysis, which
  // cannot follow a lock given up and taken again through a reference; its callers are checked.
  void claim_and_make(MutexLock& lock) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    const std::size_t j = next++;
    ++in_flight;
    lock.unlock();
    std::optional<Item> item;
    std::exception_ptr error;
    try {
      item.emplace((*make)(j));
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    --in_flight;
    if (error && !failed) failed = error;
    if (item) ring[j % kReadAhead] = std::move(item);
    cv.notify_all();
  }
  void finish() {
    MutexLock lock(mu);
    stop = true;
    cv.notify_all();
    cv.wait(lock.native(), [this]() REQUIRES(mu) { return in_flight == 0; });
  }
};

// Items 0..n-1 made by `make` on the calling thread and, a few ahead, on a helper job,
// handed to `sink` in order on the calling thread. An item is claimed under the lock and
// made outside it; the caller, finding its next item not made, makes the next unclaimed
// one itself rather than wait for a helper that may not have started, so it only ever
// waits for an item being made. On the way out it stops the helper and waits for the item
// in hand: the helper then touches nothing but the shared state.
template <class Item>
void make_in_order_with_help(std::size_t n, const std::function<Item(std::size_t)>& make,
                             const NoteItemSink<Item>& sink, const NoteReadHelper& helper) {
  auto st = std::make_shared<OrderedMaking<Item>>();
  st->n = n;
  st->make = &make;
  const std::unique_ptr<OrderedMaking<Item>, void (*)(OrderedMaking<Item>*)> finish(
      st.get(), [](OrderedMaking<Item>* s) { s->finish(); });
  if (n > 1 && helper) {
    helper([st] {
      MutexLock lock(st->mu);
      for (;;) {
        st->cv.wait(lock.native(), [&st]() REQUIRES(st->mu) { return st->can_claim() || st->helper_done(); });
        if (!st->can_claim()) return;
        st->claim_and_make(lock);
      }
    });
  }
  for (std::size_t i = 0; i < n; ++i) {
    MutexLock lock(st->mu);
    std::optional<Item>& slot = st->ring[i % kReadAhead];
    while (!slot) {
      if (st->failed) std::rethrow_exception(st->failed);
      if (st->can_claim()) {
        st->claim_and_make(lock);
      } else {
        st->cv.wait(lock.native());
      }
    }
    Item item = std::move(*slot);
    slot.reset();
    ++st->written;
    st->cv.notify_all();
    lock.unlock();
    sink(std::move(item));
  }
}

template <class Item>
std::vector<Item> collect(const std::vector<std::string>& paths, const auto& each) {
  std::vector<Item> items;
  items.reserve(paths.size());
  each([&items](Item&& item) { items.push_back(std::move(item)); });
  return items;
}

}  // namespace

void read_encrypted_note_files(const std::vector<std::string>& paths, crypto::SecretBytes key,
                               const NoteItemSink<records::EncryptedNoteReadResult>& sink) {
  const crypto::SecretBytes owned = std::move(key);
  for (const auto& path : paths) sink(open_note_file(path, owned));
}

void read_encrypted_note_files(const std::vector<std::string>& paths, crypto::SecretBytes key,
                               const NoteItemSink<records::EncryptedNoteReadResult>& sink,
                               const NoteReadHelper& helper) {
  const crypto::SecretBytes owned = std::move(key);
  const std::function<records::EncryptedNoteReadResult(std::size_t)> make = [&](std::size_t i) {
    return open_note_file(paths[i], owned);
  };
  make_in_order_with_help(paths.size(), make, sink, helper);
}

std::vector<records::EncryptedNoteReadResult> read_encrypted_note_files(const std::vector<std::string>& paths,
                                                                        crypto::SecretBytes key) {
  return collect<records::EncryptedNoteReadResult>(
      paths, [&](const auto& sink) { read_encrypted_note_files(paths, std::move(key), sink); });
}

void read_plain_note_files(const std::vector<std::string>& paths,
                           const NoteItemSink<records::PlainNoteReadResult>& sink) {
  for (const auto& path : paths) sink(read_plain_note_file(path));
}

std::vector<records::PlainNoteReadResult> read_plain_note_files(const std::vector<std::string>& paths) {
  return collect<records::PlainNoteReadResult>(paths, [&](const auto& sink) { read_plain_note_files(paths, sink); });
}

}  // namespace quillmar::resources
