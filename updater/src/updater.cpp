/*
 * Takes an update from the first question to the server up to the start of its installation. check
 * asks the endpoint and, for a wanted version, keeps a Pending under a new handle; download
 * fetches and verifies the package for that handle and records its path; install takes the path
 * out and has a helper started with it. run_install_helper installs a package and then puts the
 * program in its own place. The map of handles and the package paths are guarded by mu_, which is
 * not held while a transfer runs; stop sets a flag that running transfers ask for.
 */
#include "quillmar/updater/updater.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "quillmar/platform/files.h"
#include "quillmar/platform/opener.h"
#include "quillmar/platform/private_dir.h"
#include "quillmar/records/text.h"
#include "quillmar/updater/http_get.h"
#include "quillmar/updater/minisign.h"
#include "quillmar/updater/version.h"

namespace quillmar::updater {
namespace {

// Goes on after the inserted text, so a value that contains `from` is not expanded again. `from`
// must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// HTTP header names ignore case, so a caller's "accept" keeps check from adding a second "Accept".
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return records::ascii_equal_ignoring_case(h.first, name); });
}

// The longest release document read: a few kilobytes in practice.
constexpr std::uint64_t kMaxReleaseDocumentBytes = std::uint64_t{4} << 20;

// A download's file, removed when it goes unless kept, with the folder the download made
// for it (when that is empty by then).
class PartialFile final {
 public:
  // `made_dir` is empty when the folder was there before the download; the folder is then left
  // alone.
  PartialFile(std::string path, std::string made_dir) : path_(std::move(path)), made_dir_(std::move(made_dir)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (kept_) return;
    (void)os::remove_file_if_present(path_);
    // Comes after the file's removal, because only an empty folder can be removed. If another
    // download has a file there by now, this fails and the folder stays.
    if (!made_dir_.empty()) (void)os::rmdir_errno(made_dir_);
  }
  void keep() { kept_ = true; }

 private:
  const std::string path_;
  const std::string made_dir_;
  bool kept_ = false;
};

}  // namespace

// Each placeholder is looked for in three spellings, since the braces may have been
// percent-encoded with upper or lower case digits. With target "linux" and arch "x86_64",
// "{{target}}/{{arch}}" becomes "linux/x86_64". Values go in as they stand, without encoding.
std::string expand_endpoint(const UpdaterSettings& s) {
  std::string url = s.endpoint;
  const std::pair<std::string_view, const std::string*> vars[] = {{"current_version", &s.current_version},
                                                                  {"target", &s.target_os},
                                                                  {"arch", &s.arch},
                                                                  {"bundle_type", &s.bundle_type}};
  for (const auto& [name, value] : vars) {
    replace_all(url, "{{" + std::string(name) + "}}", *value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
    replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", *value);
  }
  return url;
}

bool is_debian_package(std::span<const std::uint8_t> bytes) {
  // "!<arch>\n", then the first member header whose 16-byte name is "debian-binary".
  constexpr std::string_view kMagic = "!<arch>\n";
  constexpr std::string_view kMember = "debian-binary";
  // The magic is 8 bytes and an ar member header 60, so the first 68 bytes of a file are enough to
  // decide.
  static_assert(kDebianPackageHead == kMagic.size() + 60);
  if (bytes.size() < kDebianPackageHead) return false;
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (view.substr(0, kMagic.size()) != kMagic) return false;
  std::string_view name = view.substr(kMagic.size(), 16);
  if (name.substr(0, kMember.size()) != kMember) return false;
  // The name field has 16 bytes and "debian-binary" fills 13. The other 3 may hold the padding
  // spaces or closing slash that ar writers use, so "debian-binary2" is refused.
  for (char c : name.substr(kMember.size()))
    if (c != ' ' && c != '/') return false;
  return true;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

// Runs when the last shared_ptr goes, which can be after close if a download still holds one. A
// package that install has handed over is not touched, because its path was taken out.
Updater::Pending::~Pending() {
  if (!package_path.empty()) (void)os::remove_file_if_present(package_path);
}

// The more specific key comes first, for example "linux-x86_64-deb" before "linux-x86_64", because
// asset_for takes the first match.
std::vector<std::string> Updater::target_keys() const {
  std::string base = settings_.target_os + "-" + settings_.arch;
  return {base + "-" + settings_.bundle_type, base};
}

// A null JSON value means that there is nothing to offer: the server answered 204, or its version
// is not wanted. Each call that finds an update makes a new handle, and earlier handles stay valid
// until they are closed.
Result<nlohmann::json> Updater::check(const CheckOptions& options) {
  HttpGetOptions http;
  http.headers = options.headers;
  if (!has_header(http.headers, "Accept")) http.headers.emplace_back("Accept", "application/json");
  http.timeout_ms = options.timeout_ms;
  http.proxy = options.proxy;
  http.ca_file = settings_.ca_file;
  http.allow_loopback_http = settings_.allow_loopback_http;
  http.user_agent = settings_.user_agent;
  http.max_body_bytes = kMaxReleaseDocumentBytes;
  http.stop = &stopped_;
  QM_ASSIGN_OR_RETURN(HttpResponse response, http_get(expand_endpoint(settings_), http));
  if (response.status == 204) return nlohmann::json(nullptr);
  if (response.status < 200 || response.status > 299) return Status::Error(std::string(kNoReleaseError));
  QM_ASSIGN_OR_RETURN(Release release, read_release(std::string_view(
                                           reinterpret_cast<const char*>(response.body.data()), response.body.size())));

  QM_ASSIGN_OR_RETURN(SemVer offered, parse_semver(release.version));
  QM_ASSIGN_OR_RETURN(SemVer current, parse_semver(settings_.current_version));
  int order = compare_precedence(offered, current);
  // With 1.2.0 running, an offered 1.1.0 is wanted only when downgrades are allowed. 1.2.0+1 is
  // not wanted in either case, since the build part does not count in the order.
  bool wanted = options.allow_downgrades ? order != 0 : order > 0;
  if (!wanted) return nlohmann::json(nullptr);
  // Looked up only for a wanted version, so a release without this target is no error while the
  // program is up to date.
  QM_ASSIGN_OR_RETURN(Asset asset, asset_for(release, target_keys()));

  std::uint64_t rid;
  {
    MutexLock lock(mu_);
    rid = next_rid_++;
    auto pending = std::make_shared<Pending>();
    pending->asset = std::move(asset);
    pending->version = release.version;
    pending_[rid] = std::move(pending);
  }
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"rid", rid},
                        {"currentVersion", settings_.current_version},
                        {"version", release.version},
                        {"date", text_or_null(release.date)},
                        {"body", text_or_null(release.body)},
                        {"rawJson", release.raw}};
}

// The package goes into a new file, and its path reaches the Pending only after all checks have
// passed; on an earlier return `partial` removes the file. The copied shared_ptr keeps the Pending
// alive if close drops the handle meanwhile, and its destructor then removes the finished package.
Status Updater::download(std::uint64_t rid, std::optional<std::uint64_t> timeout_ms, const DownloadProgress* progress) {
  std::shared_ptr<Pending> p;
  std::uint64_t file_number;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return Status::NotFound("no update with handle " + std::to_string(rid));
    p = it->second;
    // A number for each download, so two downloads of one handle at the same time write to
    // different files.
    file_number = next_file_++;
  }
  const std::string& dir = settings_.download_dir;
  // Has to be asked before the folder is created, since afterwards a new one looks like an old
  // one.
  const bool made_dir = !os::exists(dir);
  QM_TRY(os::create_private_dir(dir));
  if (!os::is_private_dir(dir)) return Status::Error("the update folder is not private: " + dir);
  const std::string path = dir + "/quillmar-update-" + std::to_string(os::process_id()) + "-" + std::to_string(rid) +
                           "-" + std::to_string(file_number) + ".deb";
  // Declared before `file`, so on an early return `file` is destroyed first and the path removed
  // after it.
  PartialFile partial(path, made_dir ? dir : "");
  auto file = os::File::create_new(path, os::File::Access::kReadWrite, 0600);
  if (!file.ok()) return os::status_from_errno(file.error(), "the update file could not be created: " + path);

  HttpGetOptions http;
  http.timeout_ms = timeout_ms;
  http.ca_file = settings_.ca_file;
  http.allow_loopback_http = settings_.allow_loopback_http;
  http.user_agent = settings_.user_agent;
  http.progress = progress;
  http.max_body_bytes = settings_.max_package_bytes;
  http.stop = &stopped_;
  std::uint64_t written = 0;
  // The body goes to disk piece by piece, so response.body stays empty and a large package needs
  // little memory. An error returned here ends the transfer and comes back from http_get.
  http.body_sink = [&](std::span<const std::uint8_t> piece) {
    if (int err = file->write_at(written, piece.data(), piece.size()))
      return os::status_from_errno(err, "the update file could not be written");
    written += piece.size();
    return Status::Ok();
  };
  QM_ASSIGN_OR_RETURN(HttpResponse response, http_get(p->asset.url, http));
  if (response.status < 200 || response.status > 299)
    return Status::IoError("the download answered status " + std::to_string(response.status));
  // The signature covers its trusted comment; the comment must name the offered version, so
  // that an older package, however well signed, never passes for a newer one.
  QM_ASSIGN_OR_RETURN(std::string comment,
                      verify_minisign_file(file->native(), p->asset.signature, settings_.public_key));
  QM_TRY(check_trusted_version(comment, p->version));
  std::array<std::uint8_t, kDebianPackageHead> head{};
  // Reads from the same open file that was verified instead of opening the path again. A file
  // shorter than the head gives a shorter span, which is_debian_package refuses.
  auto got = file->read_at(0, head.data(), head.size());
  if (!got.ok()) return os::status_from_errno(got.error(), "the update file could not be read");
  if (!is_debian_package(std::span(head.data(), *got)))
    return Status::InvalidArgument("the downloaded file is no Debian package");
  // Comes before the path is recorded, so install does not hand over a package whose contents are
  // not yet flushed.
  if (int err = file->sync()) return os::status_from_errno(err, "the update file could not be written");
  partial.keep();
  std::string replaced;
  {
    MutexLock lock(mu_);
    // A repeated download of one handle replaces the earlier package, whose file is then removed
    // without holding the lock.
    replaced = std::exchange(p->package_path, path);
  }
  if (!replaced.empty()) (void)os::remove_file_if_present(replaced);
  return Status::Ok();
}

// On success the file belongs to the helper, and the handle stays without a package: a second
// install fails until another download has finished. On failure the path goes back to the handle,
// so install can be tried again.
Result<std::vector<std::string>> Updater::install(std::uint64_t rid, const std::function<void()>& before_exit,
                                                  const HelperStarter& start) {
  std::shared_ptr<Pending> p;
  std::string path;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return Status::NotFound("no update with handle " + std::to_string(rid));
    p = it->second;
    // Taken out, so that no later download or close removes it under the helper.
    path = std::exchange(p->package_path, std::string());
    if (path.empty()) return Status::InvalidArgument("the update has not been downloaded");
  }
  // Runs as a lambda so that each early return, those inside QM_TRY too, reaches the one place
  // below that gives the path back.
  auto started = [&]() -> Result<std::vector<std::string>> {
    if (!os::is_private_dir(settings_.download_dir))
      return Status::Error("the update folder is not private: " + settings_.download_dir);
    // Flushes the folder's entry for the new file; the sync in download covered only its contents.
    QM_TRY(os::fsync_dir(settings_.download_dir));
    std::vector<std::string> argv = settings_.helper_prefix;
    argv.push_back(path);
    argv.push_back("--");
    argv.insert(argv.end(), settings_.restart_args.begin(), settings_.restart_args.end());
    // Called after the folder checks but before the start, so it may already have run when install
    // returns an error from `start`.
    if (before_exit) before_exit();
    QM_TRY(start(argv));
    return argv;
  }();
  if (!started.ok()) {
    // Back with the handle, unless a newer download has taken its place meanwhile.
    MutexLock lock(mu_);
    if (p->package_path.empty())
      p->package_path = std::move(path);
    else
      (void)os::remove_file_if_present(path);
  }
  return started;
}

// Nothing here clears the flag, so later calls of check and download end as Cancelled too. A
// running transfer notices it the next time curl asks keep_going.
void Updater::stop() { stopped_.store(true, std::memory_order_release); }

// Drops the map's reference and returns false for an unknown handle. The package file goes at
// once, unless a running download or install still holds the Pending. The destructor may run under
// mu_, so it must not take that lock.
bool Updater::close(std::uint64_t rid) {
  MutexLock lock(mu_);
  return pending_.erase(rid) > 0;
}

// Waits for apt-get before removing the package, since it reads the file while it works. pkexec
// gives it root rights and -y answers its questions. The return value matters when the program
// could not be started again, and is then 1.
int run_install_helper(const std::string& package, const std::vector<std::string>& restart_args) {
  auto installed = os::run_and_wait({"pkexec", "apt-get", "install", "-y", package});
  (void)os::remove_file_if_present(package);
  (void)installed;  // the program restarts either way: the old one is still there on failure
  Status st = os::replace_process(restart_args);
  return st.ok() ? 0 : 1;
}

}  // namespace quillmar::updater
