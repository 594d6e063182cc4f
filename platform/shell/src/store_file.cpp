#include "quillmar/shell/store_file.h"

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"

namespace quillmar::shell {

StoreFile::StoreFile(std::string path) : path_(std::move(path)) {}

void StoreFile::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  auto text = os::read_file(path_);
  if (!text.ok()) return;
  auto v = json::parse(*text);
  if (v.ok() && v->is_object()) data_ = std::move(v).value();
}

std::optional<Json> StoreFile::get(const std::string& key) {
  std::lock_guard l(mu_);
  load_locked();
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void StoreFile::set(const std::string& key, Json value) {
  std::lock_guard l(mu_);
  load_locked();
  data_[key] = std::move(value);
}

void StoreFile::erase(const std::string& key) {
  std::lock_guard l(mu_);
  load_locked();
  data_.erase(key);
}

Json StoreFile::snapshot() {
  std::lock_guard l(mu_);
  load_locked();
  return data_;
}

Status StoreFile::save() {
  std::lock_guard l(mu_);
  load_locked();
  QM_TRY(os::create_dirs(os::parent_of(path_)));
  return os::atomic_write_file(path_, json::dump(data_), ".tmp", 0600);
}

std::shared_ptr<StoreFile> StoreFiles::open(const std::string& name) {
  std::lock_guard l(mu_);
  auto& f = files_[name];
  if (!f) f = std::make_shared<StoreFile>(os::join(dir_, name));
  return f;
}

}  // namespace quillmar::shell
