#pragma once
// Change notifications: what the drive's operations tell the programs watching it. The
// operations append items; once a tick the whole list is taken, merged and sent, so a burst
// of changes reaches the kernel as one batch. Thread safety: the list guards itself; the
// merge is a pure function.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/platform/mutex.h"

namespace quillmar::drive {

inline constexpr std::uint32_t kNotifyFileName = 0x1;
inline constexpr std::uint32_t kNotifyDirName = 0x2;
inline constexpr std::uint32_t kNotifySize = 0x8;
inline constexpr std::uint32_t kNotifyLastWrite = 0x10;
inline constexpr std::uint32_t kActionAdded = 1;
inline constexpr std::uint32_t kActionRemoved = 2;
inline constexpr std::uint32_t kActionModified = 3;
inline constexpr std::uint32_t kActionRenamedOldName = 4;
inline constexpr std::uint32_t kActionRenamedNewName = 5;

// Above this many distinct items a batch collapses to one item per parent folder.
inline constexpr std::size_t kNotifyBatchLimit = 256;

struct ChangeNotification {
  std::string path;  // display path from the root "\", case kept
  std::uint32_t filter = 0;
  std::uint32_t action = 0;
  bool operator==(const ChangeNotification&) const = default;
};

using ChangeNotificationList = Poisonable<std::vector<ChangeNotification>>;

// Appends the item; a poisoned list drops it.
void queue_change_notify(ChangeNotificationList& list, ChangeNotification item);

// The whole list, leaving it empty; none when it is poisoned or empty.
std::optional<std::vector<ChangeNotification>> take_change_notifications(ChangeNotificationList& list);

// Repeats of a (path, action) pair dropped, byte-exact paths, first filter kept; above
// kNotifyBatchLimit kept items, one (parent, DIR_NAME, MODIFIED) per distinct parent in
// order of first appearance.
std::vector<ChangeNotification> merge_change_notifications(std::vector<ChangeNotification> batch);

// The text before the last "\" unless that is the first character; else the root "\".
std::string notify_parent(std::string_view path);

}  // namespace quillmar::drive
