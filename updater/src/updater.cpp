#include "quillmar/updater/updater.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "quillmar/platform/files.h"
#include "quillmar/platform/opener.h"
#include "quillmar/platform/private_dir.h"
#include "quillmar/updater/http_get.h"
#include "quillmar/updater/minisign.h"
#include "quillmar/updater/version.h"

namespace quillmar::updater {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  });
}

}  // namespace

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

bool is_debian_package(const std::vector<std::uint8_t>& bytes) {
  // "!<arch>\n", then the first member header whose 16-byte name is "debian-binary".
  constexpr std::string_view kMagic = "!<arch>\n";
  constexpr std::string_view kMember = "debian-binary";
  if (bytes.size() < kMagic.size() + 60) return false;
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (view.substr(0, kMagic.size()) != kMagic) return false;
  std::string_view name = view.substr(kMagic.size(), 16);
  if (name.substr(0, kMember.size()) != kMember) return false;
  for (char c : name.substr(kMember.size()))
    if (c != ' ' && c != '/') return false;
  return true;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

std::vector<std::string> Updater::target_keys() const {
  std::string base = settings_.target_os + "-" + settings_.arch;
  return {base + "-" + settings_.bundle_type, base};
}

Result<nlohmann::json> Updater::check(const CheckOptions& options) {
  HttpGetOptions http;
  http.headers = options.headers;
  if (!has_header(http.headers, "Accept")) http.headers.emplace_back("Accept", "application/json");
  http.timeout_ms = options.timeout_ms;
  http.proxy = options.proxy;
  http.ca_file = settings_.ca_file;
  http.allow_loopback_http = settings_.allow_loopback_http;
  http.user_agent = settings_.user_agent;
  QM_ASSIGN_OR_RETURN(HttpResponse response, http_get(expand_endpoint(settings_), http));
  if (response.status == 204) return nlohmann::json(nullptr);
  if (response.status < 200 || response.status > 299) return Status::Error(std::string(kNoReleaseError));
  QM_ASSIGN_OR_RETURN(Release release, read_release(std::string_view(
                                           reinterpret_cast<const char*>(response.body.data()), response.body.size())));

  QM_ASSIGN_OR_RETURN(SemVer offered, parse_semver(release.version));
  QM_ASSIGN_OR_RETURN(SemVer current, parse_semver(settings_.current_version));
  int order = compare_precedence(offered, current);
  bool wanted = options.allow_downgrades ? order != 0 : order > 0;
  if (!wanted) return nlohmann::json(nullptr);
  QM_ASSIGN_OR_RETURN(Asset asset, asset_for(release, target_keys()));

  std::uint64_t rid;
  {
    std::lock_guard lock(mu_);
    rid = next_rid_++;
    pending_[rid] = std::make_shared<Pending>(Pending{std::move(asset), {}});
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

Status Updater::download(std::uint64_t rid, std::optional<std::uint64_t> timeout_ms, const DownloadProgress* progress) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return Status::NotFound("no update with handle " + std::to_string(rid));
    p = it->second;
  }
  HttpGetOptions http;
  http.timeout_ms = timeout_ms;
  http.ca_file = settings_.ca_file;
  http.allow_loopback_http = settings_.allow_loopback_http;
  http.user_agent = settings_.user_agent;
  http.progress = progress;
  QM_ASSIGN_OR_RETURN(HttpResponse response, http_get(p->asset.url, http));
  if (response.status < 200 || response.status > 299)
    return Status::IoError("the download answered status " + std::to_string(response.status));
  // Nothing is kept, let alone written, before the signature holds.
  QM_TRY(verify_minisign(response.body, p->asset.signature, settings_.public_key));
  if (!is_debian_package(response.body)) return Status::InvalidArgument("the downloaded file is no Debian package");
  std::lock_guard lock(mu_);
  p->package = std::move(response.body);
  return Status::Ok();
}

Result<std::vector<std::string>> Updater::install(std::uint64_t rid, const std::function<void()>& before_exit,
                                                  const HelperStarter& start) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return Status::NotFound("no update with handle " + std::to_string(rid));
    p = it->second;
    if (p->package.empty()) return Status::InvalidArgument("the update has not been downloaded");
  }
  QM_TRY(os::create_private_dir(settings_.download_dir));
  if (!os::is_private_dir(settings_.download_dir))
    return Status::Error("the update folder is not private: " + settings_.download_dir);
  std::string path = settings_.download_dir + "/quillmar-update-" + std::to_string(os::process_id()) + "-" +
                     std::to_string(rid) + ".deb";
  QM_TRY(os::remove_file_if_present(path));
  QM_TRY(os::write_new_file(path, std::string_view(reinterpret_cast<const char*>(p->package.data()), p->package.size()),
                            0600));
  QM_TRY(os::fsync_dir(settings_.download_dir));
  std::vector<std::string> argv = settings_.helper_prefix;
  argv.push_back(path);
  argv.push_back("--");
  argv.insert(argv.end(), settings_.restart_args.begin(), settings_.restart_args.end());
  if (before_exit) before_exit();
  QM_TRY(start(argv));
  return argv;
}

bool Updater::close(std::uint64_t rid) {
  std::lock_guard lock(mu_);
  return pending_.erase(rid) > 0;
}

int run_install_helper(const std::string& package, const std::vector<std::string>& restart_args) {
  auto installed = os::run_and_wait({"pkexec", "apt-get", "install", "-y", package});
  (void)os::remove_file_if_present(package);
  (void)installed;  // the program restarts either way: the old one is still there on failure
  Status st = os::replace_process(restart_args);
  return st.ok() ? 0 : 1;
}

}  // namespace quillmar::updater
