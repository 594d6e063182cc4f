#pragma once
// The key-value store files of the application data folder ("vault-settings.json",
// "gate.json"): one JSON object per file, loaded on first use, saved whole by atomic
// replacement. A file that is missing or does not hold an object reads as empty. Nothing a
// user had is lost to that: a file that does not hold an object is renamed aside
// ("<name>.unreadable", "<name>.unreadable-2", ...) before the first save replaces it, and
// while a file cannot be read at all (a permission or I/O error) every access retries the
// read and a save is refused, so the file is never replaced by a store that never saw it.
// Thread safety: all methods from any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/json.h"
#include "quillmar/records/status.h"

namespace quillmar::shell {

class StoreFile final {
 public:
  explicit StoreFile(std::string path);
  const std::string& path() const { return path_; }
  std::optional<Json> get(const std::string& key);
  void set(const std::string& key, Json value);
  void erase(const std::string& key);
  Json snapshot();
  Status save();

 private:
  void load_locked() REQUIRES(mu_);
  Status set_aside_unparsed_locked() REQUIRES(mu_);
  std::string path_;
  Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  bool unparsed_ GUARDED_BY(mu_) = false;   // the file on disk does not hold an object
  std::string read_error_ GUARDED_BY(mu_);  // why the file on disk could not be read, empty when it could
  Json data_ GUARDED_BY(mu_) = Json::object();
};

class StoreFiles final {
 public:
  explicit StoreFiles(std::string dir) : dir_(std::move(dir)) {}
  // The store of that file name (one instance per name).
  std::shared_ptr<StoreFile> open(const std::string& name);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<StoreFile>> files_ GUARDED_BY(mu_);
};

}  // namespace quillmar::shell
