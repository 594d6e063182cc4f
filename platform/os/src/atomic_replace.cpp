/*
 * Puts a finished file, tmp, in the place of dest. atomic_replace_file syncs tmp and renames it
 * with timed retries; when the rename still fails, fallback copies the bytes over dest in place.
 * Such a copy can stop halfway, so fallback first holds the old bytes in memory when they fit,
 * then weighs sizes, contents and file identities to decide whether dest is restored, left alone
 * or accepted as new. Two thread-local switches alter this path for the calling thread only.
 */
#include "quillmar/platform/atomic_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/file_identity.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"

namespace quillmar::os {
namespace {

thread_local bool tls_skip_rename_retry = false;
thread_local bool tls_refuse_unbacked_copy = false;

bool& switch_ref(ReplaceSwitch which) {
  return which == ReplaceSwitch::SKIP_RENAME_RETRY ? tls_skip_rename_retry : tls_refuse_unbacked_copy;
}

// Block size for both the copy and the comparison: a 600000-byte file goes in blocks of 262144,
// 262144 and 75712 bytes when reads come back full.
constexpr std::size_t kBlock = 262144;
constexpr const char* kKept = "。tmp は保持";
constexpr const char* kUnsyncedNote = "宛先は新内容と一致するが sync_all に失敗（耐久性を確認できない）";
constexpr const char* kNotMine = "自分の書きかけと確認できない（宛先は外部の内容の可能性）";

using MaybeId = std::optional<FileIdentity>;

// One rename attempt; the folder is flushed after a successful one.
int rename_and_sync(const std::string& from, const std::string& to) {
  // A non-zero fault_errno takes the place of the real call, here and at the other named points,
  // so the rename is then not attempted.
  int err = fault_errno("atomic_replace.rename");
  if (err == 0) err = rename_errno(from, to);
  if (err == 0) (void)fsync_dir(parent_of(to));  // the rename has happened; nothing to undo
  return err;
}

// What the copy achieved. copied counts the bytes written even when a later step failed, id_copy
// is none when the identity could not be read, and synced is set only after every step succeeded,
// so it implies no error.
struct CopyOutcome {
  std::optional<std::string> error;  // the first failing step's error text
  std::uint64_t copied = 0;
  MaybeId id_copy;
  bool synced = false;
};

// Rewrites dest in place from tmp, keeping dest's identity.
CopyOutcome copy_in_place(const std::string& tmp, const std::string& dest) {
  // tmp is opened before dest, so a missing or unreadable tmp ends the copy with dest neither
  // created nor truncated.
  CopyOutcome out;
  auto fail = [&out](int err) {
    out.error = error_text(err);
    return out;
  };
  auto in = File::open(tmp, File::Access::kRead);
  if (!in.ok()) return fail(in.error());
  if (int e = fault_errno("atomic_replace.copy_open_dest"); e != 0) return fail(e);
  auto target = File::open_or_create(dest, File::Access::kWrite);
  if (!target.ok()) return fail(target.error());
  // Taken from the descriptor and not from the path, so it identifies the file that receives the
  // bytes even if the name is pointed elsewhere meanwhile. Failing to get it does not stop the
  // copy; it only makes the later verdict stricter.
  if (fault_errno("atomic_replace.copy_identity") == 0) out.id_copy = file_identity_of_fd(target->native());
  if (int e = target->truncate(0); e != 0) return fail(e);
  std::vector<char> buf(kBlock, '\0');
  for (;;) {
    auto n = in->read_at(out.copied, buf.data(), buf.size());
    if (!n.ok()) return fail(n.error());
    if (*n == 0) break;
    int e = fault_errno("atomic_replace.copy_write");
    if (e == 0) e = target->write_at(out.copied, buf.data(), *n);
    if (e != 0) return fail(e);
    out.copied += *n;
  }
  int e = fault_errno("atomic_replace.copy_sync");
  if (e == 0) e = target->sync();
  if (e != 0) return fail(e);
  out.synced = true;
  return out;
}

// A whole-file read that happens at most once; later asks get the remembered result.
class LazyRead final {
 public:
  // A failed read is remembered like a good one, so all checks of one verdict judge the same bytes
  // or the same error, and the file is not read twice.
  explicit LazyRead(std::string path) : path_(std::move(path)) {}
  const Result<std::string>& get() {
    if (!result_) result_.emplace(take());
    return *result_;
  }

 private:
  Result<std::string> take() {
    if (taken_) {
      std::fputs("LazyRead: 読込み関数は1回だけ呼ぶ\n", stderr);
      std::abort();
    }
    taken_ = true;
    return read_file(path_);
  }
  std::string path_;
  bool taken_ = false;
  std::optional<Result<std::string>> result_;
};

// The possible findings about dest after a failed copy. Only kWriteBack lets dest be written
// again, and only kAlreadyNew turns the failure into success.
enum class Verdict { kWriteBack, kPreviousIntact, kDestVanished, kAlreadyNew, kNewButUnsynced, kSkip };
struct Decision {
  Verdict verdict;
  std::string reason;  // for kSkip
};
Decision skip(std::string reason) { return {Verdict::kSkip, std::move(reason)}; }

// Opens an existing file for reading and writing and takes an OFD write lock on it, so
// that no other locking writer can work on it meanwhile.
SysResult<File> open_file_read_write(const std::string& path) {
  auto f = File::open(path, File::Access::kReadWrite);
  if (!f.ok()) return f;
  // Zero-initialising matters: l_len 0 extends the lock to the end of the file however far it
  // grows, and OFD commands require l_pid to be 0. F_OFD_SETLK does not wait, so a conflicting
  // lock fails at once. The lock belongs to the open file description and lasts until the returned
  // File is closed.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(f->native(), F_OFD_SETLK, &lk) != 0) return SysResult<File>::failure(errno);
  return f;
}

// Whether dest (through its open handle) holds exactly the first `expected` bytes of tmp;
// an error text when that cannot be told.
Result<bool> dest_matches_tmp_prefix(File& dest, const std::string& tmp, std::uint64_t expected) {
  auto len = dest.size();
  if (!len.ok()) return Status::Error("宛先の長さを取得できない: " + error_text(len.error()));
  if (*len != expected) return false;
  auto src = File::open(tmp, File::Access::kRead);
  if (!src.ok()) return Status::Error("tmp を開けない: " + error_text(src.error()));
  if (::lseek(dest.native(), 0, SEEK_SET) < 0) return Status::Error("宛先の先頭へ戻せない: " + error_text(errno));
  std::vector<char> a(kBlock), b(kBlock);
  for (std::uint64_t at = 0; at < expected;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(expected - at, kBlock));
    auto got_tmp = src->read_at(at, a.data(), want);
    if (!got_tmp.ok()) return Status::Error("tmp を読めない: " + error_text(got_tmp.error()));
    auto got_dest = dest.read_at(at, b.data(), want);
    if (!got_dest.ok()) return Status::Error("宛先を読めない: " + error_text(got_dest.error()));
    // A short read means one of the files shrank after its size was taken, so it counts as a
    // mismatch and not as an error.
    if (*got_tmp != want || *got_dest != want) return false;
    if (std::char_traits<char>::compare(a.data(), b.data(), want) != 0) return false;
    at += want;
  }
  return true;
}

// Writes the backup over dest after checking, just before, that dest is still the file
// and the state the failed copy left. The note saying what happened.
std::string write_back(const std::string& tmp, const std::string& dest, const std::string& backup,
                       std::uint64_t dest_size, const MaybeId& id_after) {
  if (!stat_path(tmp).ok())
    return "書き戻し見送り（書き戻し直前に tmp を確認できない。宛先に新内容が完成している可能性）";
  // This open does not create the file, so a dest deleted by someone else is reported and not
  // brought back. The lock is held from here through the checks and the restoring write.
  auto opened = open_file_read_write(dest);
  if (!opened.ok()) {
    if (is_not_found(opened.error())) {
      return "書き戻し見送り（書き戻し直前に宛先が消えた。外部の削除を尊重し原本を作り直さない）";
    }
    return "書き戻し見送り（宛先を排他で開けない: " + error_text(opened.error()) + "。別の書き手が開いている可能性）";
  }
  File& f = *opened;
  // The identity is looked up by path after the open, so a replacement since id_after was taken
  // shows as a difference. With id_after unknown, only the content check below protects dest.
  if (id_after) {
    MaybeId now = file_identity(dest);
    if (!now || !(*now == *id_after)) return "書き戻し見送り（書き戻し直前に宛先が置き換えられた）";
  }
  auto matches = dest_matches_tmp_prefix(f, tmp, dest_size);
  if (!matches.ok())
    return "書き戻し見送り（宛先を自分の書きかけと確かめられない: " + matches.status().message() + "）";
  if (!*matches) return "書き戻し見送り（宛先が自分の書いた直後の状態から変わっている: 長さまたは中身が違う）";
  if (::lseek(f.native(), 0, SEEK_SET) < 0) return "書き戻し見送り（宛先の先頭へ戻せない: " + error_text(errno) + "）";
  int err = fault_errno("atomic_replace.write_back");
  // All checks come before this truncation, since from here the partial copy is destroyed. Cutting
  // to zero first keeps a longer partial copy from leaving its tail: 100 old bytes written over
  // 4096 would otherwise still give a 4096-byte file.
  if (err == 0) err = f.truncate(0);
  if (err == 0) err = f.write_at(0, backup.data(), backup.size());
  if (err == 0) err = f.sync();
  if (err != 0) return "原本の書き戻し失敗: " + error_text(err);
  auto len = f.size();
  if (!len.ok()) return "原本の書き戻し失敗（長さ取得エラー: " + error_text(len.error()) + "）";
  if (*len != backup.size()) {
    return "原本の書き戻し失敗（長さ不一致 expected=" + std::to_string(backup.size()) +
           " actual=" + std::to_string(*len) + "）";
  }
  return "原本は書き戻し済み";
}

// Holds references to the strings of the running fallback call and must not outlive it.
struct Failure {
  const std::string& tmp;
  const std::string& dest;
  const std::string& rename_error;
  bool dest_existed;
};

std::string incomplete_text(const Failure& f, const std::string& detail, const std::string& note) {
  return "atomic_rename_copy_incomplete: rename fallback copy 失敗 (tmp=" + f.tmp + " → dest=" + f.dest +
         ", rename エラー: " + f.rename_error + ", " + detail +
         ", dest_existed=" + (f.dest_existed ? "true" : "false") + (note.empty() ? "" : ", " + note) + ")" + kKept;
}

// Decides from the state after the copy, cheapest proof first: dest gone, dest still the old
// version, dest already the new version, then whether dest is our own partial copy. Reading dest
// can itself find it missing, which again counts as vanished.
Decision choose_verdict(const std::string& tmp, const std::string& dest, const std::string& backup,
                        const Result<FileStamp>& tmp_meta, const Result<FileStamp>& dest_meta, const CopyOutcome& copy,
                        const MaybeId& id_before, const MaybeId& id_after) {
  LazyRead dest_read(dest), tmp_read(tmp);
  if (!dest_meta.ok()) {
    if (dest_meta.status().IsNotFound()) return {Verdict::kDestVanished, {}};
    return skip("宛先の状態を確認できない: " + dest_meta.status().message());
  }
  const std::uint64_t dest_size = dest_meta->size;
  // Covers a copy that failed before it truncated dest, such as when tmp could not be opened: size
  // and bytes still equal the backup, so nothing needs restoring.
  if (dest_size == backup.size()) {
    const auto& now = dest_read.get();
    if (!now.ok()) {
      if (now.status().IsNotFound()) return {Verdict::kDestVanished, {}};
      return skip("宛先を読めず原本と比較できない: " + now.status().message() + "。宛先は部分書込みの可能性");
    }
    if (*now == backup) return {Verdict::kPreviousIntact, {}};
  }
  if (!tmp_meta.ok() && tmp_meta.status().IsNotFound()) {
    return skip("tmp を確認できない: " + tmp_meta.status().message() + "。宛先に新内容が完成している可能性");
  }
  std::uint64_t new_len = 0;
  // Different sizes already prove that dest is not the complete new content. With tmp at 600000
  // bytes and dest at 524288, new_len becomes 600000 and no file is read here. Equal sizes, or a
  // tmp whose size is unknown, need the byte comparison below.
  if (tmp_meta.ok() && tmp_meta->size != dest_size) {
    new_len = tmp_meta->size;
  } else {
    if (dest_size > kReplaceBackupLimit) return skip("宛先が大きく、新内容と同じか確認できない");
    const auto& d = dest_read.get();
    if (!d.ok()) {
      if (d.status().IsNotFound()) return {Verdict::kDestVanished, {}};
      return skip("宛先を読めず新内容と比較できない: " + d.status().message());
    }
    const auto& t = tmp_read.get();
    if (!t.ok())
      return skip("tmp を読めず新内容と比較できない: " + t.status().message() + "。宛先に新内容が完成している可能性");
    // A complete copy whose final sync failed arrives here with synced false, so equal bytes alone
    // are not reported as success.
    if (*d == *t) return {copy.synced ? Verdict::kAlreadyNew : Verdict::kNewButUnsynced, {}};
    new_len = tmp_meta.ok() ? tmp_meta->size : t->size();
  }
  const MaybeId* known[] = {&id_before, &copy.id_copy, &id_after};
  // The same file before, during and after the copy. Its content is not checked here; write_back
  // compares it with tmp before touching it.
  if (id_before && copy.id_copy && id_after && *id_before == *copy.id_copy && *copy.id_copy == *id_after) {
    return {Verdict::kWriteBack, {}};
  }
  for (const MaybeId* a : known) {
    for (const MaybeId* b : known) {
      // Two known identities that differ are enough to refuse, even if the third is missing.
      if (*a && *b && !(**a == **b)) return skip("宛先が置き換えられた（識別子が変化）");
    }
  }
  // Some identity is unknown: write back only over what is provably our own partial copy.
  if (!(0 < dest_size && dest_size < new_len && new_len <= kReplaceBackupLimit)) return skip(kNotMine);
  const auto& d = dest_read.get();
  if (!d.ok()) {
    if (d.status().IsNotFound()) return {Verdict::kDestVanished, {}};
    return skip("宛先を読めず tmp と比較できない: " + d.status().message());
  }
  const auto& t = tmp_read.get();
  if (!t.ok()) return skip("tmp を読めず宛先と比較できない: " + t.status().message());
  // With new content "abcdef", a dest of "abc" qualifies and "abx" does not. An empty dest is
  // refused, because it is a prefix of everything and so proves nothing.
  if (!d->empty() && d->size() < t->size() && t->compare(0, d->size(), *d) == 0) return {Verdict::kWriteBack, {}};
  return skip(kNotMine);
}

// Guards whole-file reads: both files are loaded into memory only when they could be equal and are
// within the backup limit.
bool sizes_within(const Result<FileStamp>& a, const Result<FileStamp>& b) {
  return a.ok() && b.ok() && a->size == b->size && a->size <= kReplaceBackupLimit;
}

Status fallback(const std::string& tmp, const std::string& dest, const std::string& rename_error) {
  const bool dest_existed = stat_path(dest).ok();
  std::optional<std::string> backup;
  MaybeId id_before;
  if (dest_existed) {
    auto meta = stat_path(dest);
    if (meta.ok() && meta->size <= kReplaceBackupLimit) {
      // The identity is read before the bytes. If dest is replaced between the two, id_before
      // differs from the identity of the copied-to file and the write-back is refused; in the
      // other order, old bytes could be restored over the replacement.
      id_before = file_identity(dest);
      auto bytes = read_file_limited(dest, kReplaceBackupLimit);
      if (bytes.ok()) backup = std::move(*bytes);
    }
  }
  if (!backup && dest_existed && replace_switch(ReplaceSwitch::REFUSE_UNBACKED_COPY)) {
    return Status::Error(
        "atomic_rename_copy_skipped_unbacked: 宛先の元の版を退避できない（64MB "
        "超または退避の読込み失敗）ためコピーに切り替えない（宛先には触れない） (tmp=" +
        tmp + " → dest=" + dest + ", rename エラー: " + rename_error + ")" + kKept);
  }

  const CopyOutcome copy = copy_in_place(tmp, dest);
  (void)fault_point("atomic_replace.after_copy");

  const auto tmp_meta = stat_path(tmp);
  const auto dest_meta = stat_path(dest);
  // Success needs all three lengths to agree. If tmp grew to 600100 bytes after 600000 were
  // copied, the copy ended without error but is still incomplete. tmp is removed only after this
  // check, as it is the source for any recovery.
  if (!copy.error && tmp_meta.ok() && dest_meta.ok() && copy.copied == tmp_meta->size &&
      tmp_meta->size == dest_meta->size) {
    (void)fsync_dir(parent_of(dest));  // dest may be a new name in its folder
    (void)remove_file(tmp);
    return Status::Ok();
  }
  const MaybeId id_after = file_identity(dest);
  std::string detail;
  if (copy.error)
    detail = "copy エラー: " + *copy.error;
  else if (!tmp_meta.ok())
    detail = "tmp の長さ取得エラー: " + tmp_meta.status().message();
  else if (!dest_meta.ok())
    detail = "dest の長さ取得エラー: " + dest_meta.status().message();
  else
    detail = "長さ不一致 copied=" + std::to_string(copy.copied) + " tmp=" + std::to_string(tmp_meta->size) +
             " dest=" + std::to_string(dest_meta->size);
  const Failure failure{tmp, dest, rename_error, dest_existed};

  // No backup means that dest did not exist or that its old version could not be held in memory,
  // so nothing can be restored.
  if (!backup) {
    std::vector<std::string> notes;
    if (sizes_within(tmp_meta, dest_meta)) {
      auto t = read_file(tmp);
      auto d = read_file(dest);
      if (t.ok() && d.ok() && *t == *d) {
        if (copy.synced) {
          (void)remove_file(tmp);
          return Status::Ok();
        }
        notes.emplace_back(kUnsyncedNote);
      }
    }
    // An old dest without a backup is left as it stands, with a warning. Only a name that was
    // absent before the copy is a candidate for removal, and not when its identity shows that
    // another file has taken it.
    if (dest_existed) {
      notes.emplace_back("原本の退避なし（読込み失敗または 64MB 超）。宛先は部分書込みのまま残りうる");
    } else if (copy.id_copy && id_after && !(*copy.id_copy == *id_after)) {
      notes.emplace_back("宛先は外部が置いた別のファイル（識別子が変化）のため削除しない");
    } else {
      (void)remove_file(dest);  // our own half-made new file
    }
    std::string note;
    for (const auto& n : notes) note += (note.empty() ? "" : ", ") + n;
    return Status::Error(incomplete_text(failure, detail, note));
  }

  const Decision d = choose_verdict(tmp, dest, *backup, tmp_meta, dest_meta, copy, id_before, id_after);
  std::string note;
  switch (d.verdict) {
    case Verdict::kPreviousIntact:
      note = "原本は無傷（書き戻し不要）";
      break;
    case Verdict::kDestVanished:
      note = "書き戻し見送り（宛先が消えている。外部の削除を尊重し原本を作り直さない）";
      break;
    case Verdict::kAlreadyNew:
      (void)remove_file(tmp);
      return Status::Ok();
    case Verdict::kNewButUnsynced:
      note = kUnsyncedNote;
      break;
    case Verdict::kSkip:
      note = "書き戻し見送り（" + d.reason + "）";
      break;
    case Verdict::kWriteBack:
      // Even a successful write-back ends in an error below: the old version is back, but the new
      // content did not take its place.
      note = write_back(tmp, dest, *backup, dest_meta->size, id_after);
      break;
  }
  return Status::Error(incomplete_text(failure, detail, note));
}

}  // namespace

bool replace_switch(ReplaceSwitch which) { return switch_ref(which); }

// Saves the earlier value, so nested scopes restore correctly when they end in reverse order.
// Since the switches are thread-local, the object must be destroyed on the thread that made it.
ScopedReplaceSwitch::ScopedReplaceSwitch(ReplaceSwitch which, bool value)
    : which_(which), previous_(switch_ref(which)) {
  switch_ref(which) = value;
}

ScopedReplaceSwitch::~ScopedReplaceSwitch() { switch_ref(which_) = previous_; }

// A failed rename is returned as an errno inside an ok Result, so callers must check the value as
// well as the status; only a vanished source gives an error status. With EBUSY every time,
// attempts start after about 0, 50, 200 and 600 ms. An error outside the retryable class, such as
// EXDEV, returns without waiting.
Result<int> rename_with_retries(const std::string& from, const std::string& to,
                                int (*rename_once)(const std::string&, const std::string&)) {
  int err = rename_once(from, to);
  if (err == 0 || replace_switch(ReplaceSwitch::SKIP_RENAME_RETRY)) return err;
  static constexpr int kWaitsMs[] = {50, 150, 400};
  for (int wait_ms : kWaitsMs) {
    if (!is_retryable(err)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    // Without this check the next rename would report a plain ENOENT and the caller would go on to
    // the copy, although there is nothing left to copy.
    if (!stat_path(from).ok()) {
      return Status::Error("atomic_rename_tmp_missing: 再試行前に tmp が存在しません (tmp=" + from + " → dest=" + to +
                           ", 直前の rename エラー: " + error_text(err) + ")");
    }
    err = rename_once(from, to);
    if (err == 0) break;
  }
  return err;
}

Status atomic_replace_file(const std::string& tmp, const std::string& dest) {
  if (holds_nul(tmp) || holds_nul(dest)) return status_from_errno(EINVAL, "path holds a NUL byte");
  // tmp must be durable before its name can stand for dest; a missing tmp is left to the
  // rename, which reports it.
  if (auto f = File::open(tmp, File::Access::kRead); f.ok()) {
    // A failed sync stops here, before dest has been touched.
    int err = fault_errno("atomic_replace.tmp_sync");
    if (err == 0) err = f->sync();
    if (err != 0) {
      return Status::Error("atomic_rename_tmp_sync_failed: tmp を同期できない (tmp=" + tmp + " → dest=" + dest +
                           ", エラー: " + error_text(err) + ")" + kKept);
    }
  }
  QM_ASSIGN_OR_RETURN(int err, rename_with_retries(tmp, dest, rename_and_sync));
  if (err == 0) return Status::Ok();
  // Any errno still left comes here. For a missing tmp, the copy fails at its first open and an
  // existing dest keeps its content.
  return fallback(tmp, dest, error_text(err));
}

}  // namespace quillmar::os
