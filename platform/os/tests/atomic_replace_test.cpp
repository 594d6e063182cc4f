/*
 * Exercises atomic_replace_file, which renames tmp over dest and falls back to copying when the
 * rename is refused. Most cases are rows of one table: run_row builds the files in a fresh folder,
 * arms faults at named points, makes the call and compares message, contents, leftovers and inode.
 * Separate tests use a real lock, a second volume and a bind mount, and others cover the replace
 * switches and file identity. Armed faults outlive the call, so each test that sets them must
 * disarm them.
 */
#include "quillmar/platform/atomic_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/file_identity.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::os {
namespace {

using quillmar::testing::TempDir;

// The tests rely on the copy writing in blocks of this size: a fault on the second write must
// leave exactly this many bytes in dest.
constexpr std::size_t kBlock = 262144;
const std::string kEacces = "Permission denied (os error 13)";
const std::string kEio = "Input/output error (os error 5)";
const std::string kExdev = "Invalid cross-device link (os error 18)";

struct Files {
  std::string tmp, dest;
};

// The failure text of a copy that did not complete, with {tmp} and {dest} filled in later.
std::string incomplete(const std::string& rename_err, const std::string& detail, bool existed,
                       const std::string& note) {
  // An empty note drops its separator too, so the text closes right after dest_existed.
  return "atomic_rename_copy_incomplete: rename fallback copy 失敗 (tmp={tmp} → dest={dest}, rename エラー: " +
         rename_err + ", " + detail + ", dest_existed=" + (existed ? "true" : "false") +
         (note.empty() ? "" : ", " + note) + ")。tmp は保持";
}

std::string fill(std::string text, const Files& f) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{tmp}", f.tmp}, {"{dest}", f.dest}}) {
    // The search resumes behind the inserted path, so a path that itself contained the placeholder
    // could not make the loop run forever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// What must hold for dest's inode: a copy writes into the existing file and keeps it, while a
// rename brings in tmp's inode. kAny leaves it unchecked.
enum class Inode { kAny, kKept, kNew };

// One case: the files before the call, the faults and switches in force, and the message and files
// expected afterwards.
struct Row {
  const char* name;
  std::optional<std::string> dest_before;  // none: no dest
  std::optional<std::string> tmp_bytes;    // none: no tmp
  // Runs once the files exist; null means that no fault is armed.
  std::function<void(const Files&)> arm;
  std::string want;                       // empty: success
  std::optional<std::string> dest_after;  // none: no dest afterwards
  // A success uses tmp up, so this is true only for failures that had a tmp to keep.
  bool tmp_stays;
  Inode inode = Inode::kAny;
  bool skip_retry = false;
  bool refuse_unbacked = false;
};

void put(const std::string& path, const std::string& bytes) { quillmar::testing::write_file(path, bytes); }

// Gives nullopt for a missing file, and looks at a link itself rather than its target.
std::optional<std::uint64_t> inode_of(const std::string& path) {
  auto st = lstat_path(path);
  if (!st.ok()) return std::nullopt;
  return st->ino;
}

void run_row(const Row& r) {
  SCOPED_TRACE(r.name);
  TempDir dir;
  const Files f{(dir / "dest.bin.0123456789abcdef.tmp").string(), (dir / "dest.bin").string()};
  if (r.tmp_bytes) put(f.tmp, *r.tmp_bytes);
  if (r.dest_before) put(f.dest, *r.dest_before);
  // Has to be read before the call, since a rename or a fault action may put another file at dest.
  const auto inode_before = inode_of(f.dest);
  if (r.arm) r.arm(f);
  // The lambda ends the life of both switch guards with the call, so the checks below run with the
  // earlier switch values.
  Status st = [&] {
    ScopedReplaceSwitch skip(ReplaceSwitch::SKIP_RENAME_RETRY, r.skip_retry);
    ScopedReplaceSwitch refuse(ReplaceSwitch::REFUSE_UNBACKED_COPY, r.refuse_unbacked);
    return atomic_replace_file(f.tmp, f.dest);
  }();
  // Disarmed before any check, so that a fault set to fire every time cannot reach the next row.
  disarm_all_faults();
  if (r.want.empty()) {
    EXPECT_TRUE(st.ok()) << st.message();
  } else {
    // The whole message is compared, so the rename error, the copy error and the note must all be
    // right.
    EXPECT_EQ(st.message(), fill(r.want, f));
  }
  if (r.dest_after) {
    // A failed ASSERT returns from run_row only; the remaining rows still run.
    ASSERT_TRUE(exists(f.dest));
    auto got = read_file(f.dest);
    ASSERT_TRUE(got.ok());
    // Compared as a bool, because EXPECT_EQ would print both contents and some rows hold more than
    // 64 MiB.
    EXPECT_TRUE(*got == *r.dest_after) << "dest holds " << got->size() << " bytes";
  } else {
    EXPECT_FALSE(exists(f.dest));
  }
  EXPECT_EQ(exists(f.tmp), r.tmp_stays);
  if (r.inode == Inode::kKept) {
    EXPECT_EQ(inode_of(f.dest), inode_before);
  } else if (r.inode == Inode::kNew) {
    EXPECT_NE(inode_of(f.dest), inode_before);
  }
}

// Makes the rename step fail with `err`. With the default of -1 each attempt fails; with 3 the
// first try and two retries fail, and the third retry goes through.
void refuse_rename(int err, int times = -1) { arm_fault_errno("atomic_replace.rename", err, times); }

TEST(AtomicReplace, EdgeCasesByFaultPoint) {
  // 302144 bytes, written as one block of 262144 and one of 40000, so a copy can fail between the
  // two.
  const std::string big(kBlock + 40000, 'n');  // two copy blocks
  const std::string half(kBlock, 'n');         // what one block leaves
  // Together with `over` this pins the boundary: a dest of exactly the limit can still be backed
  // up, one byte more cannot.
  const std::string limit(kReplaceBackupLimit, 'o');
  const std::string over(kReplaceBackupLimit + 1, 'o');
  const Row rows[] = {
      {"new dest, one rename", std::nullopt, "new", nullptr, "", "new", false},
      {"existing dest, one rename", "old", "new", nullptr, "", "new", false, Inode::kNew},
      {"refused three times, renamed on the last retry", "old", "new", [](const Files&) { refuse_rename(EACCES, 3); },
       "", "new", false, Inode::kNew},
      {"refused every time: the copy after the retries", "old", "new", [](const Files&) { refuse_rename(EBUSY); }, "",
       "new", false, Inode::kKept},
      {"refused with retries off: the copy at once", "old", "new", [](const Files&) { refuse_rename(EPERM); }, "",
       "new", false, Inode::kKept, true},
      {"refused every time, then the copy fails: the last rename error is reported", "old", "new",
       [](const Files&) {
         // Two different errors are armed so that the message shows which is which: EBUSY must
         // appear as the rename error and EACCES as the copy error.
         refuse_rename(EBUSY);
         arm_fault_errno("atomic_replace.copy_open_dest", EACCES);
       },
       incomplete("Device or resource busy (os error 16)", "copy エラー: " + kEacces, true,
                  "原本は無傷（書き戻し不要）"),
       "old", true},
      {"tmp cannot be flushed: nothing renamed", "old", "new",
       [](const Files&) { arm_fault_errno("atomic_replace.tmp_sync", EIO); },
       "atomic_rename_tmp_sync_failed: tmp を同期できない (tmp={tmp} → dest={dest}, エラー: " + kEio + ")。tmp は保持",
       "old", true},
      {"no dest to keep: the copy is allowed even when unbacked copies are refused", std::nullopt, "new",
       [](const Files&) { refuse_rename(EXDEV); }, "", "new", false, Inode::kAny, false, true},
      {"cross-device: straight to the copy, which creates dest", std::nullopt, "new",
       [](const Files&) { refuse_rename(EXDEV); }, "", "new", false},
      {"tmp gone before the retry", "old", std::nullopt, [](const Files&) { refuse_rename(EACCES); },
       "atomic_rename_tmp_missing: 再試行前に tmp が存在しません (tmp={tmp} → dest={dest}, 直前の rename エラー: " +
           kEacces + ")",
       "old", false},
      {"dest of exactly 64 MiB is kept, so the copy goes on", limit, "new", [](const Files&) { refuse_rename(EXDEV); },
       "", "new", false, Inode::kKept, false, true},
      {"dest one byte over 64 MiB: copy refused", over, "new", [](const Files&) { refuse_rename(EXDEV); },
       "atomic_rename_copy_skipped_unbacked: 宛先の元の版を退避できない（64MB "
       "超または退避の読込み失敗）ためコピーに切り替えない（宛先には触れない） (tmp={tmp} → dest={dest}, rename "
       "エラー: " +
           kExdev + ")。tmp は保持",
       over, true, Inode::kAny, false, true},
      {"dest one byte over 64 MiB, copy allowed: no write-back possible", over, big,
       [](const Files&) {
         // EXDEV goes to the copy without retries, since repeating a rename across volumes cannot
         // help.
         refuse_rename(EXDEV);
         // The last two arguments let one write pass and then fail one. The first 262144 bytes
         // reach dest, the second write gets EIO, and with no backup dest stays at `half`.
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
       },
       incomplete(kExdev, "copy エラー: " + kEio, true,
                  "原本の退避なし（読込み失敗または 64MB 超）。宛先は部分書込みのまま残りうる"),
       half, true},
      {"copy fails opening dest: previous content intact", "old", "new",
       [](const Files&) {
         // The open fails before dest is touched, so "old" is still there and there is nothing to
         // write back.
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_open_dest", EACCES);
       },
       incomplete(kExdev, "copy エラー: " + kEacces, true, "原本は無傷（書き戻し不要）"), "old", true},
      {"copy fails part way, identities agree: written back", "old", big,
       [](const Files&) {
         // The first block has already overwritten "old" when the copy fails. The backup is then
         // written into the same file, which is why the inode must be kept.
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
       },
       incomplete(kExdev, "copy エラー: " + kEio, true, "原本は書き戻し済み"), "old", true, Inode::kKept},
      {"copy fails part way, copy identity unknown, dest a prefix: written back", "old", big,
       [](const Files&) {
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
         // With the identity unreadable, the content decides: dest holds 262144 bytes that match
         // the start of tmp, which marks it as this copy's own partial output.
         arm_fault_errno("atomic_replace.copy_identity", EIO);
       },
       incomplete(kExdev, "copy エラー: " + kEio, true, "原本は書き戻し済み"), "old", true},
      {"copy fails at once, identity unknown, dest empty: not ours to restore", "old", big,
       [](const Files&) {
         refuse_rename(EXDEV);
         // Here the very first write fails, leaving dest empty. An empty file is a prefix of
         // anything and so proves nothing about who wrote it; the backup is held back and dest
         // stays empty.
         arm_fault_errno("atomic_replace.copy_write", EIO);
         arm_fault_errno("atomic_replace.copy_identity", EIO);
       },
       incomplete(kExdev, "copy エラー: " + kEio, true,
                  "書き戻し見送り（自分の書きかけと確認できない（宛先は外部の内容の可能性））"),
       "", true},
      {"dest replaced by another file after the copy", "old", big,
       [](const Files& f) {
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
         // The action runs after the failed copy and before the decision on writing back. Renaming
         // another file over dest changes its identity, and "other" must survive.
         arm_fault_action("atomic_replace.after_copy", [f] {
           put(f.dest + ".other", "other");
           ASSERT_EQ(::rename((f.dest + ".other").c_str(), f.dest.c_str()), 0);
         });
       },
       incomplete(kExdev, "copy エラー: " + kEio, true, "書き戻し見送り（宛先が置き換えられた（識別子が変化））"),
       "other", true},
      {"dest deleted after the copy: not recreated", "old", big,
       [](const Files& f) {
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
         // A missing dest is taken as someone's deletion, so the backup must not bring the file
         // back.
         arm_fault_action("atomic_replace.after_copy", [f] { ASSERT_EQ(::unlink(f.dest.c_str()), 0); });
       },
       incomplete(kExdev, "copy エラー: " + kEio, true,
                  "書き戻し見送り（宛先が消えている。外部の削除を尊重し原本を作り直さない）"),
       std::nullopt, true},
      {"dest grown after the copy: no write-back over a changed file", "old", big,
       [](const Files& f) {
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
         arm_fault_action("atomic_replace.after_copy", [f] {
           // Appending keeps the inode, so identity alone would not notice the change. The length
           // does: 262145 bytes instead of 262144.
           int fd = ::open(f.dest.c_str(), O_WRONLY | O_APPEND);
           ASSERT_EQ(::write(fd, "x", 1), 1);
           ::close(fd);
         });
       },
       incomplete(kExdev, "copy エラー: " + kEio, true,
                  "書き戻し見送り（宛先が自分の書いた直後の状態から変わっている: 長さまたは中身が違う）"),
       half + "x", true},
      {"the write-back itself fails", "old", big,
       [](const Files&) {
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
         // Both the copy and the restore fail, so dest is left with the first block and the
         // message has to carry the second error as well.
         arm_fault_errno("atomic_replace.write_back", EIO);
       },
       incomplete(kExdev, "copy エラー: " + kEio, true, "原本の書き戻し失敗: " + kEio), half, true},
      {"every byte copied but the flush failed", "old", "new!",
       [](const Files&) {
         refuse_rename(EXDEV);
         // All four bytes are in dest and only the flush fails. As dest already equals tmp, the
         // new content stays instead of being rolled back, but the call still reports failure.
         arm_fault_errno("atomic_replace.copy_sync", EIO);
       },
       incomplete(kExdev, "copy エラー: " + kEio, true,
                  "宛先は新内容と一致するが sync_all に失敗（耐久性を確認できない）"),
       "new!", true},
      {"new dest half written by a failed copy is deleted", std::nullopt, big,
       [](const Files&) {
         // There was no dest before, so the partial file is removed rather than restored; the
         // message says dest_existed=false and has no note.
         refuse_rename(EXDEV);
         arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
       },
       incomplete(kExdev, "copy エラー: " + kEio, false, ""), std::nullopt, true},
  };
  for (const Row& r : rows) run_row(r);
}

// A lock held by another open descriptor must stop the restore, even though dest is still the file
// that the copy wrote.
TEST(AtomicReplace, WriteBackStaysOutWhileAnotherWriterHoldsALock) {
  TempDir dir;
  const Files f{(dir / "d.tmp").string(), (dir / "d").string()};
  // One byte more than a block forces a second write, which is the one that fails.
  put(f.tmp, std::string(kBlock + 1, 'n'));
  put(f.dest, "old");
  int holder = -1;
  refuse_rename(EXDEV);
  arm_fault_errno("atomic_replace.copy_write", EIO, 1, 1);
  arm_fault_action("atomic_replace.after_copy", [&] {
    holder = ::open(f.dest.c_str(), O_RDWR);
    // Zeroed fields matter: start and length 0 cover the whole file, and an open file description
    // lock requires l_pid to be 0.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // This kind of lock belongs to the open file description, so it conflicts with other
    // descriptors in the same process. A classic POSIX lock would not, and the test would prove
    // nothing.
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lk), 0);
  });
  Status st = atomic_replace_file(f.tmp, f.dest);
  disarm_all_faults();
  ::close(holder);
  EXPECT_EQ(st.message(), fill(incomplete(kExdev, "copy エラー: " + kEio, true,
                                          "書き戻し見送り（宛先を排他で開けない: Resource temporarily unavailable (os "
                                          "error 11)。別の書き手が開いている可能性）"),
                               f));
  // The first block is still there, which shows that "old" was not written back.
  EXPECT_EQ(*file_size(f.dest), kBlock);
  EXPECT_TRUE(exists(f.tmp));
}

// Real Linux conditions rather than injected errors.
TEST(AtomicReplace, CrossDeviceRenameFallsBackToACopy) {
  TempDir dir;
  char shm[] = "/dev/shm/qmtest-XXXXXX";
  ASSERT_NE(::mkdtemp(shm), nullptr);
  const std::string tmp = std::string(shm) + "/new.tmp", dest = (dir / "dest").string();
  put(tmp, "new content");
  // Both folders must exist for this comparison, so it is made before the shared memory folder is
  // removed.
  const bool other_volume = stat_path(shm)->dev != stat_path(dir.str())->dev;
  Status st = atomic_replace_file(tmp, dest);
  (void)remove_tree(shm);
  // The skip waits until the folder is removed, so that a skipped run leaves nothing in /dev/shm.
  QM_SKIP_UNLESS(other_volume, "/dev/shm is on the same volume as the temp folder");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(*read_file(dest), "new content");
  EXPECT_FALSE(exists(tmp));
}

TEST(AtomicReplace, BusyRenameOverABindMountIsRetriedThenCopied) {
  TempDir dir;
  const std::string source = (dir / "source").string(), dest = (dir / "dest").string();
  const std::string tmp = (dir / "dest.tmp").string();
  put(source, "mounted");
  // A bind mount needs an existing file to be mounted on.
  put(dest, "");
  put(tmp, "new");
  // A rename onto a mount point fails with EBUSY, which brings about the retries without an
  // injected fault.
  const bool mounted = ::geteuid() == 0 && ::mount(source.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) == 0;
  QM_SKIP_UNLESS(mounted, "bind mounts need root");
  Status st = atomic_replace_file(tmp, dest);
  // Read while still mounted; after the unmount the same path shows the empty file underneath.
  const std::string seen = *read_file(dest);
  // Unmounted before the status is checked, so a failed replacement does not leave the mount
  // behind.
  ASSERT_EQ(::umount(dest.c_str()), 0);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(*read_file(source), "new");  // the copy went through the mount
  EXPECT_FALSE(exists(tmp));
}

TEST(AtomicReplace, RefusesAPathWithANulByte) {
  TempDir dir;
  const std::string dest = (dir / "d").string();
  put(dest, "old");
  // The explicit length keeps the NUL in the string. Passed on as a C string, the path would end
  // there and name dest itself.
  Status st = atomic_replace_file(dest + std::string("\0x", 2), dest);
  EXPECT_EQ(st.code(), StatusCode::kIoError);
  EXPECT_EQ(*read_file(dest), "old");
}

TEST(ReplaceSwitches, GuardRestoresTheEarlierValuePerThread) {
  EXPECT_FALSE(replace_switch(ReplaceSwitch::SKIP_RENAME_RETRY));
  {
    ScopedReplaceSwitch outer(ReplaceSwitch::SKIP_RENAME_RETRY);
    {
      // The inner guard switches off what the outer one switched on; when it ends, the outer value
      // must return rather than the default.
      ScopedReplaceSwitch inner(ReplaceSwitch::SKIP_RENAME_RETRY, false);
      EXPECT_FALSE(replace_switch(ReplaceSwitch::SKIP_RENAME_RETRY));
    }
    EXPECT_TRUE(replace_switch(ReplaceSwitch::SKIP_RENAME_RETRY));
    EXPECT_FALSE(replace_switch(ReplaceSwitch::REFUSE_UNBACKED_COPY));
    // Starts as true, so reading false afterwards shows that the new thread ran and did not see
    // this thread's switch.
    bool other_thread = true;
    std::thread([&] { other_thread = replace_switch(ReplaceSwitch::SKIP_RENAME_RETRY); }).join();
    EXPECT_FALSE(other_thread);
  }
  EXPECT_FALSE(replace_switch(ReplaceSwitch::SKIP_RENAME_RETRY));
}

TEST(FileIdentity, SameFileSameIdentityAcrossPathAndDescriptor) {
  TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  put(a, "1");
  put(b, "2");
  int fd = ::open(a.c_str(), O_RDONLY);
  EXPECT_EQ(file_identity_of_fd(fd), file_identity(a));
  ::close(fd);
  // Both files exist at this point, so an inode number reused after a deletion cannot make them
  // look equal.
  EXPECT_NE(file_identity(a), file_identity(b));
  EXPECT_EQ(file_identity((dir / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace quillmar::os
