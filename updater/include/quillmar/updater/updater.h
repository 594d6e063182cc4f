#pragma once
// The update service: asks the update server for a newer release, streams the package into
// a private file (never past a size limit) and keeps it only once its minisign signature
// holds and the signature's trusted comment names the offered version, then hands the
// Debian package to a detached helper that installs it and restarts the program. A download
// that fails leaves no file behind. Updates are kept by handle (rid) until installed or
// closed. Thread-safe: every method may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/result.h"
#include "quillmar/updater/http_get.h"
#include "quillmar/updater/manifest.h"

namespace quillmar::updater {

// The largest package downloaded: far above any release of the program, and a bound on the
// disk one answer of a hostile server can take.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

struct UpdaterSettings {
  std::string endpoint;    // may hold the placeholders of the target and version
  std::string public_key;  // base64 of the minisign key file
  std::string ca_file;     // empty: the system CA store
  bool allow_loopback_http = false;
  std::string current_version;
  std::string target_os = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "deb";
  std::string user_agent;
  std::string download_dir;  // private folder for the downloaded package
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::vector<std::string> helper_prefix;  // the helper program and its leading arguments
  std::vector<std::string> restart_args;   // the program and its current arguments
};

struct CheckOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> timeout_ms;
  std::string proxy;
  bool allow_downgrades = false;
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}"
// replaced, also in their percent-encoded forms.
std::string expand_endpoint(const UpdaterSettings& s);

// Starts the install helper with this argument vector (never through a shell).
using HelperStarter = std::function<Status(const std::vector<std::string>& argv)>;

class Updater final {
 public:
  explicit Updater(UpdaterSettings settings);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // null when no newer release is offered (a 204 answer included), else the offer
  // {rid, currentVersion, version, date, body, rawJson}. Errors: the endpoint's transfer
  // error, kNoReleaseError, the missing `url`/`signature` field, or no target key.
  Result<nlohmann::json> check(const CheckOptions& options);

  // Fetches the offer's package into a new file of the private folder and verifies it: the
  // signature, the version its trusted comment names (check_trusted_version), then the
  // Debian package form; the verified file stays with the handle, in place of any earlier
  // one. A package past `max_package_bytes` (announced or sent) ends the transfer. Every
  // failure removes the file (and the folder when this download made it). NotFound for an
  // unknown rid. `progress`, when given, hears of the transfer as it goes (the pages give
  // none).
  Status download(std::uint64_t rid, std::optional<std::uint64_t> timeout_ms,
                  const DownloadProgress* progress = nullptr);

  // Runs `before_exit` and starts the helper with the downloaded package, which is then the
  // helper's to remove; answers the helper's argument vector. The caller then exits with 0.
  Result<std::vector<std::string>> install(std::uint64_t rid, const std::function<void()>& before_exit,
                                           const HelperStarter& start);

  // Forgets an update and removes its downloaded file; false when the rid was unknown.
  bool close(std::uint64_t rid);

  // For the program's end: the transfers under way end within about a second, and every
  // later check or download, with Cancelled "the transfer was stopped: the program is
  // ending". Once set it stays.
  void stop();

 private:
  struct Pending {
    Asset asset;
    std::string version;       // the offered version, which the signature must name
    std::string package_path;  // empty until downloaded and verified; guarded by mu_
    ~Pending();                // removes the package file, if any
  };
  std::vector<std::string> target_keys() const;

  const UpdaterSettings settings_;
  std::atomic<bool> stopped_{false};
  Mutex mu_;
  std::uint64_t next_rid_ GUARDED_BY(mu_) = 1;
  std::uint64_t next_file_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
};

// The bytes is_debian_package looks at.
inline constexpr std::size_t kDebianPackageHead = 8 + 60;

// True when `bytes` start as a Debian package: an ar archive whose first member is
// "debian-binary".
bool is_debian_package(std::span<const std::uint8_t> bytes);

// The helper's own work, run in the helper process: installs `package` with
// `pkexec apt-get install -y`, then replaces itself with `restart_args`. Answers only
// when the restart could not be made.
int run_install_helper(const std::string& package, const std::vector<std::string>& restart_args);

}  // namespace quillmar::updater
