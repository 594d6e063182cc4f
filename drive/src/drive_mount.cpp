#include "quillmar/drive/drive_mount.h"

#include <fmt/core.h>

#include <cstdlib>
#include <utility>

#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/crypto/wire_texts.h"
#include "quillmar/drive/data_dir_listing.h"
#include "quillmar/drive/drive_journal.h"
#include "quillmar/drive/drive_volume.h"
#include "quillmar/drive/leftover_temps.h"
#include "quillmar/folders/text_case.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/known_folders.h"
#include "quillmar/platform/mount_points.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/private_dir.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::drive {
namespace {

constexpr std::uint64_t kListingDepth = 10;

constexpr const char* kDeviceFailureHead =
    "WinFspの初期化に失敗しました。WinFspがインストールされていない可能性があります。\n"
    "WinFspをインストールしてから再試行してください。\n"
    "ダウンロード: https://packages.debian.org/stable/fuse3 (Debian の fuse3)\n"
    "エラー詳細: ";

// Nothing but white space; text that is not UTF-8 counts as something.
bool is_blank(std::string_view text) {
  return records::is_valid_utf8(text) && records::trim_unicode_white_space(text).empty();
}

std::string letter_text(std::string_view drive_letter) {
  while (!drive_letter.empty() && drive_letter.back() == ':') drive_letter.remove_suffix(1);
  return std::string(drive_letter);
}

// A dead mount of the drive's own left on `dir` by a run that ended without unmounting is
// detached; a dead mount of another file system is refused (EBUSY) and left as it is.
Status detach_dead_drive_mount(const std::string& dir) {
  if (!os::is_disconnected_mount(dir)) return Status::Ok();
  // The mount table names the folder by its canonical path; the dead folder itself cannot
  // be resolved, its parent can.
  auto parent = os::canonicalize(os::parent_of(dir));
  if (!parent.ok()) return parent.status();
  const std::string listed = os::join(*parent, os::file_name(dir));
  if (os::mount_type_at(listed) != std::optional<std::string>(kDriveMountType)) return os::status_from_errno(EBUSY);
  return os::detach_mount(listed);
}

// The empty folder the drive goes on: created when missing, a dead mount of a crashed
// run detached first.
Status prepare_mount_dir(const std::string& root, const std::string& dir, std::string_view letter) {
  (void)os::create_private_dir(root);
  if (!os::is_private_dir(root)) return Status::Error(mount_point_error(letter, os::strerror_text(EACCES)));
  if (Status s = detach_dead_drive_mount(dir); !s.ok()) return Status::Error(mount_point_error(letter, s.message()));
  if (int err = os::mkdir_errno(dir, 0700); err != 0 && err != EEXIST) {
    return Status::Error(mount_point_error(letter, os::strerror_text(err)));
  }
  if (!os::is_dir(dir)) return Status::Error(mount_point_error(letter, os::strerror_text(ENOTDIR)));
  auto names = os::list_dir(dir);
  if (!names.ok()) return Status::Error(mount_point_error(letter, names.status().message()));
  if (!names->empty()) return Status::Error(mount_point_error(letter, os::strerror_text(ENOTEMPTY)));
  return Status::Ok();
}

struct Mounted {
  std::unique_ptr<MountedDrive> drive;
  bool nested_resources_named = false;
};

Result<Mounted> mount_drive_with_context(DriveServices& services, shell::AppHandle* app, const std::string& data_dir,
                                         const MountArgs& args, std::shared_ptr<const crypto::SecretBytes> key,
                                         const std::string& dir, std::string_view letter) {
  auto drive = std::make_unique<MountedDrive>();
  drive->shared.notebook_key = std::move(key);
  drive->notebook_id = args.notebook_id.value_or("");
  drive->mount_ctx = HeldMountCtx{args.note_id,        drive->notebook_id, args.note_folder,   args.notebook_root,
                                  args.file_extension, args.note_path,     args.mounted_source};
  std::optional<std::string> rescue_dir;
  if (!data_dir.empty()) {
    rescue_dir = os::join(data_dir, "rescue");
    drive->held_events_dir = os::join(*rescue_dir, "winfsp-events");
    auto journal = std::make_shared<DriveJournal>();
    journal->path = drive_journal_path(os::join(*rescue_dir, "winfsp-journal"), drive->notebook_id, args.note_folder);
    journal->notebook_id = drive->notebook_id;
    journal->ctx = drive->mount_ctx;
    drive->shared.journal = std::move(journal);
  }
  (void)remove_leftover_resource_temps(args.note_folder, args.file_extension);
  if (!crypto::path_under_root(args.notebook_root, args.note_folder)) {
    fmt::print(stderr,
               "[WinFspDrive] mount: note_folder がブックのルートの下にありません（新規ファイルは救済へ回します）\n");
  }
  DataDirListing listing = winfsp_list_data_dir(args.note_folder, kListingDepth);
  const bool nested = has_nested_resources_folder(listing);
  DriveMountInputs inputs{app,
                          args.note_folder,
                          args.notebook_root,
                          rescue_dir,
                          args.file_extension,
                          args.resource_metas,
                          args.resource_folders};
  QM_ASSIGN_OR_RETURN(std::unique_ptr<DriveFileSystem> fs, build_drive_context(inputs, listing, drive->shared));
  auto volume = std::make_shared<DriveVolume>(std::move(fs));
  if (drive->shared.journal) replay_drive_journal(volume->context(), *drive->shared.journal, args.resource_metas);

  auto mounted = services.mounter->mount(dir, std::move(volume));
  if (auto* failure = std::get_if<fuse::MountFailure>(&mounted)) {
    switch (failure->kind) {
      case fuse::MountFailure::Kind::kDeviceUnavailable:
        return Status::Error(kDeviceFailureHead + failure->detail);
      case fuse::MountFailure::Kind::kSessionFailed:
        return Status::Error("FUSE作成エラー: " + failure->detail);
      case fuse::MountFailure::Kind::kMountFailed:
        break;
    }
    return Status::Error(mount_point_error(letter, failure->detail));
  }
  drive->host = std::move(std::get<std::unique_ptr<fuse::MountedVolume>>(mounted));
  drive->mount_dir = dir;
  os::detach_on_termination(dir);
  drive->note_folder = args.note_folder;
  drive->note_id = args.note_id;
  return Mounted{std::move(drive), nested};
}

Result<records::MountResult> mount_drive_blocking(DriveSlotCell& cell, DriveServices& services,
                                                  keys::NotebookKeyIndex& index, shell::AppHandle* app,
                                                  const std::string& data_dir, const MountArgs& args,
                                                  std::shared_ptr<const crypto::SecretBytes> key) {
  auto fail = [&cell](Status s) -> Result<records::MountResult> {
    auto slot = cell.slot.lock_ignoring_poison();
    if (slot->state == DriveSlot::State::kMounting) slot->state = DriveSlot::State::kEmpty;
    return s;
  };
  auto dir = drive_folder_for(args.drive_letter);
  if (!dir.ok()) return fail(dir.status());
  const std::string letter = letter_text(args.drive_letter);
  if (Status s = prepare_mount_dir(drive_mount_root(), *dir, letter); !s.ok()) return fail(s);

  if (Status s = services.grant_asset_scope ? services.grant_asset_scope(*dir) : Status::Ok(); !s.ok()) {
    fmt::print(stderr, "WinFsp asset scope grant failed: {}\n", s.message());
  }
  // The grant goes again on every path that ends the drive.
  auto withdraw = [&services, d = *dir] {
    if (services.withdraw_asset_scope) services.withdraw_asset_scope(d);
  };
  auto mounted = mount_drive_with_context(services, app, data_dir, args, std::move(key), *dir, letter);
  if (!mounted.ok()) {
    withdraw();
    return fail(mounted.status());
  }
  std::unique_ptr<MountedDrive> drive = std::move(mounted->drive);
  drive->on_stopped = withdraw;
  if (Status s = os::fault_point("drive.mount.mounted"); !s.ok()) {
    drive->stop();
    return fail(s);
  }

  records::MountResult result{args.drive_letter, args.resource_metas.size(), args.resource_folders.size(),
                              mounted->nested_resources_named, *dir};
  {
    auto slot = cell.slot.lock_ignoring_poison();
    const bool registered = keys::notebook_key_registered(index, drive->notebook_id);
    if (slot->state == DriveSlot::State::kMounting && !slot->abandon && registered) {
      slot->state = DriveSlot::State::kMounted;
      slot->drive = std::move(drive);
      return result;
    }
    if (slot->state == DriveSlot::State::kMounting) slot->state = DriveSlot::State::kStopping;
  }
  drive->stop();
  finish_stopping(*cell.slot.lock_ignoring_poison());
  drive.reset();
  return Status::Error("winfsp-mount-abandoned");
}

}  // namespace

std::string drive_mount_root() {
  if (const char* env = std::getenv("QUILLMAR_DRIVE_ROOT"); env != nullptr && env[0] == '/') return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return os::join(runtime, "quillmar-drive");
  }
  return os::join(os::temp_dir(), "quillmar-drive-" + std::to_string(os::effective_user_id()));
}

void clear_dead_drive_mounts() {
  const std::string root = drive_mount_root();
  // Only a folder of the owner's alone holds drive folders of ours.
  if (!os::is_private_dir(root)) return;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string dir = os::join(root, std::string(1, letter));
    if (Status s = detach_dead_drive_mount(dir); !s.ok()) {
      fmt::print(stderr, "[drive] the dead mount on {} stays: {}\n", dir, s.message());
    }
  }
}

std::string mount_point_error(std::string_view letter, std::string_view text) {
  return "ドライブ " + std::string(letter) + ":" + " へのマウントエラー: " + std::string(text);
}

Result<std::string> drive_folder_for(std::string_view drive_letter) {
  const std::string letter = letter_text(drive_letter);
  const bool one_letter =
      letter.size() == 1 && ((letter[0] >= 'A' && letter[0] <= 'Z') || (letter[0] >= 'a' && letter[0] <= 'z'));
  if (!one_letter) return Status::Error(mount_point_error(letter, os::strerror_text(EINVAL)));
  const char upper = static_cast<char>(letter[0] & ~0x20);
  return os::join(drive_mount_root(), std::string(1, upper));
}

bool is_resource_shard_dir_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  if (name.size() > 4 && name.substr(0, 4) == "res_") {
    for (char c : name.substr(4)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // Both characters are ASCII, so two bytes are two characters.
  return name.size() == 2 && ok(name[0]) && ok(name[1]);
}

bool has_nested_resources_folder(const DataDirListing& listing) {
  for (const auto& key : listing.failed_dirs) {
    if (key.empty() || is_resource_shard_dir_name(key)) return true;
  }
  for (const auto& [key, names] : listing.folder_files) {
    if (key.empty() || !is_resource_shard_dir_name(key)) continue;
    for (const auto& name : names) {
      if (folders::unicode_lower(name).find("resources") != std::string::npos) return true;
    }
  }
  return false;
}

Result<records::MountResult> mount_winfsp_drive(DriveSlotCell& cell, DriveServices& services,
                                                keys::NotebookKeyIndex& index, shell::Runtime& runtime,
                                                shell::AppHandle* app, const std::string& data_dir, MountArgs args) {
  if (is_blank(args.notebook_root)) return Status::Error(crypto::kNotebookRootRequired);
  QM_ASSIGN_OR_RETURN(std::optional<crypto::SecretBytes> key_hex, keys::notebook_key_hex(index, args.notebook_id));
  if (!key_hex || key_hex->size() == 0) return Status::Error(keys::kKeyUnresolved);
  crypto::HexDecoded decoded = crypto::decode_hex_zeroizing(crypto::as_text(key_hex->view()));
  if (!decoded.ok()) return Status::Error("invalid_master_key_format");
  if (decoded.bytes->size() != 32) {
    return Status::Error("key must be 32 bytes, got " + std::to_string(decoded.bytes->size()));
  }
  auto key = std::make_shared<const crypto::SecretBytes>(std::move(*decoded.bytes));
  {
    auto slot = cell.slot.lock();
    if (!slot.ok()) return Status::Error(kSlotPoisoned);
    QM_TRY(reserve_drive_slot(**slot));
  }
  return runtime.blocking_job("winfsp mount join error: ", [&]() -> Result<records::MountResult> {
    try {
      return mount_drive_blocking(cell, services, index, app, data_dir, args, key);
    } catch (...) {
      auto slot = cell.slot.lock_ignoring_poison();
      if (slot->state == DriveSlot::State::kMounting) slot->state = DriveSlot::State::kEmpty;
      finish_stopping(*slot);
      throw;
    }
  });
}

}  // namespace quillmar::drive
