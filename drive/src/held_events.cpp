/*
 * Keeps the records of a drive that must stop because its notebook key is no longer registered.
 * The drive is taken out of its slot, stopped and drained once before and once after its cleanups
 * end. The records are then encrypted with the key the drive still holds and written to a new
 * numbered file. Only after that write succeeds is the drive's journal removed, so the order of
 * draining, sealing, writing and removing must be kept.
 */
#include "quillmar/drive/held_events.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/held_events_aad.h"
#include "quillmar/drive/drive_journal.h"
#include "quillmar/drive/drive_queues.h"
#include "quillmar/drive/drive_stop.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/executor.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/wipe.h"
#include "quillmar/records/utf8.h"

namespace quillmar::drive {
namespace {

constexpr int kMaxFileNumber = 999;
constexpr std::size_t kIdFormChars = 100;

std::uint64_t record_count(const records::DrainResult& held) {
  return held.new_files.size() + held.rename_events.size();
}

void dropped(std::string_view head, std::uint64_t n) { fmt::print(stderr, "[RR-194] {}{} 件\n", head, n); }

void write_failed(const char* step, std::uint64_t n) {
  fmt::print(stderr, "[RR-194] 封をしたイベントを書けない（{}）：{} 件\n", step, n);
}

// An absent value is written as an explicit null, so the key is present in every payload.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The payload as a value tree, so that every object prints its keys in byte order.
std::string payload_text(const HeldMountCtx& c, const records::DrainResult& held) {
  Json ctx = Json::object();
  ctx["noteId"] = c.note_id;
  ctx["notebookId"] = c.notebook_id;
  ctx["noteFolder"] = c.note_folder;
  ctx["notebookRoot"] = c.notebook_root;
  ctx["fileExtension"] = c.file_extension;
  ctx["notePath"] = optional_text(c.note_path);
  ctx["mountedSource"] = optional_text(c.mounted_source);
  Json payload = Json::object();
  payload["ctx"] = std::move(ctx);
  payload["newFiles"] = json::to_value(held.new_files);
  payload["renameEvents"] = json::to_value(held.rename_events);
  payload["v"] = 1;
  return json::dump(payload);
}

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_ms() {
  const std::int64_t nanos = os::clock().wall_nanos();
  return nanos < 0 ? 0 : nanos / 1000000;
}

// kTaken tells the caller to try the next number; kFailed ends the whole attempt, with the failed
// step named for the log.
enum class Claim { kWritten, kTaken, kFailed };

// One try at the name `target`: the temporary created exclusively, written, synced, then
// renamed without replacing anything.
Claim claim_name(const std::string& target, const std::string& text, const char*& failed_step) {
  if (os::exists(target)) return Claim::kTaken;
  const std::string tmp = target + ".tmp";
  auto file = os::File::create_new(tmp, os::File::Access::kWrite, 0600);
  if (!file.ok()) {
    // A temporary left by an earlier attempt, or in use by another writer, makes this number count
    // as taken; it is neither reused nor removed.
    if (file.error() == EEXIST) return Claim::kTaken;
    failed_step = "create";
    return Claim::kFailed;
  }
  // The contents are synced before the rename, so the final name cannot come to stand for a
  // half-written file after a crash.
  const bool written = file->write_at(0, text.data(), text.size()) == 0 && file->sync() == 0;
  file->close();
  if (!written) {
    (void)os::remove_file(tmp);
    failed_step = "write";
    return Claim::kFailed;
  }
  const int err = os::rename_noreplace_errno(tmp, target);
  // Another writer can take the name after the check at the top. The rename then refuses to
  // replace that file, and the next number is tried.
  if (err == EEXIST) {
    (void)os::remove_file(tmp);
    return Claim::kTaken;
  }
  if (err != 0) {
    (void)os::remove_file(tmp);
    failed_step = "rename";
    return Claim::kFailed;
  }
  if (!os::fsync_dir(os::parent_of(target)).ok()) {
    failed_step = "rename";  // the file is whole, but its name may not survive a crash
    return Claim::kFailed;
  }
  return Claim::kWritten;
}

}  // namespace

std::string held_events_file_text(const HeldEventsFile& file) {
  return json::to_text(records::HeldEventsFileRecord{.notebook_id = file.notebook_id,
                                                     .sealed_at_ms = file.sealed_at_ms,
                                                     .counts = file.counts,
                                                     .sealed = file.sealed});
}

// The time is in UTC and its milliseconds are dropped: 90061000 ms is one day, one hour, one
// minute and one second, giving "19700102T010101". Negative input is treated as 0.
std::string held_events_stamp(std::int64_t sealed_at_ms) {
  using namespace std::chrono;
  const sys_seconds at{seconds(std::max<std::int64_t>(0, sealed_at_ms) / 1000)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Makes an id usable in a file name, with one output character for each input character and at
// most 100 of them. "a/é-1" becomes "a__-1", the two bytes of "é" giving a single underscore.
// Different ids can end up with the same form; the file number keeps their files apart, and the
// full id is stored inside the file.
std::string notebook_id_file_form(std::string_view notebook_id) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < notebook_id.size() && chars < kIdFormChars; ++chars) {
    const char c = notebook_id[i];
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += kept ? c : '_';
    // A byte that starts no valid character counts as one character.
    i += std::max<std::size_t>(1, records::utf8_char_length(notebook_id, i));
  }
  return out.empty() ? "nb" : out;
}

// The error texts end in a colon because seal_held_events appends the rest of the log line to
// them.
Result<HeldEventsFile> seal_records(const std::string& notebook_id, const HeldMountCtx& ctx,
                                    const records::DrainResult& held, std::int64_t sealed_at_ms,
                                    const crypto::SecretBytes& key) {
  std::string payload;
  try {
    payload = payload_text(ctx, held);
  } catch (...) {
    os::wipe_string(payload);
    return Status::Error("封の中身を作れない：");
  }
  // The notebook id is bound in as associated data, so the blob can be opened only with data made
  // from the same id.
  auto sealed =
      crypto::encrypt_blob_with_aad(crypto::as_bytes(payload), key.view(), crypto::held_events_aad(notebook_id));
  // The plain text is wiped before the result is looked at, so it goes whether or not encryption
  // worked.
  os::wipe_string(payload);
  if (!sealed.ok()) return Status::Error("封に失敗：");
  return HeldEventsFile{
      notebook_id, sealed_at_ms, {held.new_files.size(), held.rename_events.size()}, std::move(*sealed)};
}

std::optional<HeldEventsFile> seal_held_events(MountedDrive& drive, const records::DrainResult& held,
                                               std::int64_t sealed_at_ms) {
  // The key leaves the drive first, on every path, even when there is nothing to seal. A store
  // running after this would find no key and fail, so all cleanups must have ended before the
  // call.
  std::shared_ptr<const crypto::SecretBytes> key = std::exchange(drive.shared.notebook_key, nullptr);
  const std::uint64_t n = record_count(held);
  if (n == 0) return std::nullopt;
  if (!key) {
    dropped("封の鍵が無い：反映できないイベント ", n);
    return std::nullopt;
  }
  auto file = seal_records(drive.notebook_id, drive.mount_ctx, held, sealed_at_ms, *key);
  key.reset();
  if (!file.ok()) {
    dropped(file.status().message() + "反映できないイベント ", n);
    return std::nullopt;
  }
  return std::move(*file);
}

std::optional<std::string> write_held_events_file(const std::string& dir, const HeldEventsFile& file) {
  const std::uint64_t n = file.counts.new_files + file.counts.rename_events;
  if (!os::create_dirs(dir, 0700).ok()) {
    write_failed("dir", n);
    return std::nullopt;
  }
  std::string text;
  try {
    text = held_events_file_text(file);
  } catch (...) {
    write_failed("json", n);
    return std::nullopt;
  }
  // With the stamp "19700102T010101" and the id "a/b", the first name tried is
  // "19700102T010101_a_b_1.json", then the same with 2, and so on up to 999.
  const std::string stem = held_events_stamp(file.sealed_at_ms) + "_" + notebook_id_file_form(file.notebook_id) + "_";
  for (int i = 1; i <= kMaxFileNumber; ++i) {
    const std::string target = os::join(dir, stem + std::to_string(i) + ".json");
    const char* failed_step = "";
    switch (claim_name(target, text, failed_step)) {
      case Claim::kWritten:
        return target;
      case Claim::kTaken:
        // This continues the loop over the numbers, not the switch.
        continue;
      case Claim::kFailed:
        write_failed(failed_step, n);
        return std::nullopt;
    }
  }
  write_failed("name", n);
  return std::nullopt;
}

// The caller has already marked the slot as stopping and taken the drive out of it. This call
// blocks until the last cleanup has ended.
void stop_drive_on_key_removal(DriveSlotCell& cell, MountedDrive& drive) {
  // Being declared outside the try block, this guard releases the slot on every way out, early
  // returns and swallowed exceptions included, and only after the work inside is over.
  struct FinishStopping {
    DriveSlotCell& cell;
    ~FinishStopping() { finish_stopping(*cell.slot.lock_ignoring_poison()); }
  } finish{cell};
  try {
    // A timeout of 0 drains at once without waiting for cleanups; the unlimited wait follows on
    // the next line.
    records::DrainResult held = stop_drive_and_drain(drive, 0);
    wait_for_cleanups(drive);
    // Cleanups that were still running during the first drain may have queued more records. They
    // are appended, so the earlier records stay in front.
    auto [files, events] = take_drive_queues(*drive.shared.queues);
    std::move(files.begin(), files.end(), std::back_inserter(held.new_files));
    std::move(events.begin(), events.end(), std::back_inserter(held.rename_events));
    auto file = seal_held_events(drive, held, now_ms());
    // Either there was nothing to keep or sealing failed and was logged; the journal is left alone
    // in both cases.
    if (!file) return;
    const std::uint64_t n = record_count(held);
    if (!drive.held_events_dir) {
      fmt::print(stderr, "[RR-119] 鍵が外れたドライブを停止：置き場が無く反映できないイベント {} 件\n", n);
      return;
    }
    // The journal goes only once the sealed file is written and synced, so a failed write still
    // leaves the journal.
    if (write_held_events_file(*drive.held_events_dir, *file)) {
      if (drive.shared.journal) {
        MutexLock lock(drive.shared.journal->mu);
        remove_drive_journal(*drive.shared.journal);
      }
      fmt::print(stderr, "[RR-194] 鍵が外れたドライブを停止：反映できなかったイベント {} 件を封をして保存\n", n);
    }
  } catch (...) {
    // The stop itself always completes; what could not be kept is lost with the drive.
  }
}

void stop_drive_for_evicted_keys(const std::shared_ptr<DriveSlotCell>& cell, keys::NotebookKeyIndex& index) {
  std::shared_ptr<MountedDrive> drive;
  {
    auto slot = cell->slot.lock_ignoring_poison();
    if (slot->state != DriveSlot::State::kMounted || !slot->drive) return;
    // The key may still be registered for this notebook, in which case the drive stays mounted.
    if (keys::notebook_key_registered(index, slot->drive->notebook_id)) return;
    // The state changes and the drive is taken under one lock, so a stop command arriving now is
    // told that the drive is already stopping. The lock ends with this block, because the job
    // locks the slot again when it finishes.
    slot->state = DriveSlot::State::kStopping;
    drive = std::move(slot->drive);
  }
  // The job shares ownership of the cell and the drive, so both outlive this call when it runs on
  // the pool.
  auto job = [cell, drive]() mutable {
    stop_drive_on_key_removal(*cell, *drive);
    drive.reset();  // the key goes with the drive's last reference
  };
  if (os::Executor* pool = cell->stop_pool.load()) {
    pool->spawn_blocking(std::move(job));
  } else {
    // Without a pool the stop runs on the calling thread, which then waits for every cleanup to
    // end.
    job();
  }
}

}  // namespace quillmar::drive
