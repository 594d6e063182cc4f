/*
 * Keeps a JSON object in memory in front of a file that is read on first use and written back only
 * by save(). Reads and edits take the lock, make sure the file has been loaded, then work on the
 * in-memory object, so edits reach the disk only with a save. A file that cannot be read blocks
 * saving, and one that holds no JSON object is renamed aside before a save replaces it.
 */
#include "quillmar/shell/store_file.h"

#include <fmt/core.h>

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"

namespace quillmar::shell {

StoreFile::StoreFile(std::string path) : path_(std::move(path)) {}

void StoreFile::load_locked() {
  if (loaded_) return;
  auto text = os::read_file(path_);
  if (!text.ok()) {
    // A missing file is an empty store and counts as loaded; any other failure stays in
    // read_error_, which makes save() refuse to replace content that was not read.
    if (text.status().code() != StatusCode::kNotFound) {
      if (read_error_.empty()) fmt::print(stderr, "[store_file] cannot read {}: {}\n", path_, text.status().message());
      read_error_ = text.status().message();
      return;  // not loaded: the next access reads again
    }
    read_error_.clear();
    loaded_ = true;
    return;
  }
  read_error_.clear();
  loaded_ = true;
  auto v = json::parse(*text);
  if (v.ok() && v->is_object()) {
    data_ = std::move(v).value();
  } else {
    unparsed_ = true;
    fmt::print(stderr, "[store_file] {} does not hold a JSON object; it reads as empty\n", path_);
  }
}

Status StoreFile::set_aside_unparsed_locked() {
  for (int n = 1; n <= 1000; ++n) {
    // The first try is path.unreadable, the second path.unreadable-2; a taken name moves on to the
    // next, so earlier kept files survive.
    const std::string aside = path_ + ".unreadable" + (n == 1 ? std::string() : "-" + std::to_string(n));
    Status s = os::rename_noreplace(path_, aside);
    if (s.ok()) {
      fmt::print(stderr, "[store_file] kept the unreadable {} as {}\n", path_, aside);
      unparsed_ = false;
      return Status::Ok();
    }
    if (s.code() == StatusCode::kNotFound) {  // gone meanwhile: nothing left to keep
      unparsed_ = false;
      return Status::Ok();
    }
    if (s.code() != StatusCode::kAlreadyExists)
      return Status::IoError("cannot set aside " + path_ + ": " + s.message());
  }
  return Status::IoError("cannot set aside " + path_ + ": every name is taken");
}

std::optional<Json> StoreFile::get(const std::string& key) {
  MutexLock l(mu_);
  load_locked();
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void StoreFile::set(const std::string& key, Json value) {
  MutexLock l(mu_);
  load_locked();
  data_[key] = std::move(value);
}

void StoreFile::erase(const std::string& key) {
  MutexLock l(mu_);
  load_locked();
  data_.erase(key);
}

Json StoreFile::snapshot() {
  MutexLock l(mu_);
  load_locked();
  return data_;
}

Status StoreFile::save() {
  MutexLock l(mu_);
  load_locked();
  if (!read_error_.empty())
    return Status::IoError("store file " + path_ + " cannot be read, so it is not replaced: " + read_error_);
  QM_TRY(os::create_dirs(os::parent_of(path_)));
  if (unparsed_) QM_TRY(set_aside_unparsed_locked());
  return os::atomic_write_file(path_, json::dump(data_), ".tmp", 0600);
}

std::shared_ptr<StoreFile> StoreFiles::open(const std::string& name) {
  MutexLock l(mu_);
  // One StoreFile per name, so callers share its data and lock.
  auto& f = files_[name];
  if (!f) f = std::make_shared<StoreFile>(os::join(dir_, name));
  return f;
}

}  // namespace quillmar::shell
