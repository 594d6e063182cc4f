#include "quillmar/lifecycle/header_peek.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/json.h"
#include "quillmar/records/utf8.h"

namespace quillmar::lifecycle {
namespace {

std::optional<std::string> notebook_name(const std::string& info_path) {
  if (!db::is_plain_file(info_path)) return std::nullopt;
  auto text = os::read_file(info_path);
  if (!text.ok()) return std::nullopt;
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  auto it = value->find("name");
  if (it == value->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::vector<records::HeaderVersionEntry> peek_header_versions(const std::string& vault_path) {
  std::vector<records::HeaderVersionEntry> out;
  DIR* d = ::opendir(vault_path.c_str());
  if (d == nullptr) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (!records::is_valid_utf8(name)) continue;  // such names are skipped by every walk
    const std::string folder = vault_path + "/" + name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat((folder + "/.notebookinfo").c_str(), &st) != 0) continue;
    const std::string db_path = folder + "/notes.db";
    if (!db::is_plain_file(db_path)) continue;
    int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned char header[100];
    std::size_t got = 0;
    while (got < sizeof header) {
      ssize_t n = ::read(fd, header + got, sizeof header - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < sizeof header || std::memcmp(header, "SQLite format 3\0", 16) != 0) continue;
    std::uint32_t raw = (std::uint32_t{header[60]} << 24) | (std::uint32_t{header[61]} << 16) |
                        (std::uint32_t{header[62]} << 8) | std::uint32_t{header[63]};
    const auto version = static_cast<std::int32_t>(raw);
    const bool future = version >= 19;
    out.push_back({name, version, future, future ? notebook_name(folder + "/.notebookinfo") : std::nullopt});
  }
  return out;
}

}  // namespace quillmar::lifecycle
