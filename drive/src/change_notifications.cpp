/*
 * Change records gather in one locked list, which is taken whole, and the taken batch is then
 * stripped of repeats and, when large, reduced to parent folders. The merge sees only its own
 * batch, so it needs no lock.
 */
#include "quillmar/drive/change_notifications.h"

#include <set>
#include <unordered_set>
#include <utility>

namespace quillmar::drive {

void queue_change_notify(ChangeNotificationList& list, ChangeNotification item) {
  auto guard = list.lock();
  if (!guard.ok()) return;
  (**guard).push_back(std::move(item));
}

std::optional<std::vector<ChangeNotification>> take_change_notifications(ChangeNotificationList& list) {
  auto guard = list.lock();
  if (!guard.ok() || (**guard).empty()) return std::nullopt;
  // The list is emptied under the lock it was read under, so no record is lost or taken twice.
  return std::exchange(**guard, {});
}

std::string notify_parent(std::string_view path) {
  auto cut = path.find_last_of('\\');
  if (cut == std::string_view::npos || cut == 0) return "\\";
  return std::string(path.substr(0, cut));
}

std::vector<ChangeNotification> merge_change_notifications(std::vector<ChangeNotification> batch) {
  std::set<std::pair<std::string, std::uint32_t>> seen;
  std::vector<ChangeNotification> kept;
  for (auto& item : batch) {
    if (seen.emplace(item.path, item.action).second) kept.push_back(std::move(item));
  }
  // Past the limit detail is given up: an addition of \a\x and a removal of \a\y become one
  // "modified" for \a.
  if (kept.size() <= kNotifyBatchLimit) return kept;
  std::unordered_set<std::string> parents;
  std::vector<ChangeNotification> folders;
  for (const auto& item : kept) {
    std::string parent = notify_parent(item.path);
    if (parents.insert(parent).second) folders.push_back({std::move(parent), kNotifyDirName, kActionModified});
  }
  return folders;
}

}  // namespace quillmar::drive
