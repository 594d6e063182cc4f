#pragma once
// Small helpers that lay out a note's data folder on a real disk.
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "quillmar/drive/drive_volume.h"
#include "quillmar/fuse/fuse_mounter.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::drive {

inline void put(const std::filesystem::path& p, const std::string& body = "x") {
  std::filesystem::create_directories(p.parent_path());
  testing::write_file(p, body);
}

// Sets the last-write time to `nanos` after 1970.
inline void set_mtime(const std::filesystem::path& p, std::int64_t nanos) {
  std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::nanoseconds(nanos)};
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// The output of a shell command, with its exit status appended as "|<status>".
inline std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = pclose(p);
  return out + "|" + std::to_string(WEXITSTATUS(status));
}

// The namespace of `in` over its note folder as it is on disk, reading with `key`.
inline std::unique_ptr<DriveFileSystem> built_context(const DriveMountInputs& in,
                                                      std::shared_ptr<const crypto::SecretBytes> key) {
  DataDirListing listing = winfsp_list_data_dir(in.note_folder, 10);
  DriveShared shared;
  shared.notebook_key = std::move(key);
  auto ctx = build_drive_context(in, listing, shared);
  return ctx.ok() ? std::move(*ctx) : nullptr;
}

// A note mounted for the length of one test.
struct Mounted {
  Mounted(const std::filesystem::path& dir, std::unique_ptr<DriveFileSystem> ctx)
      : d("'" + dir.string() + "'"), path(dir) {
    std::filesystem::create_directories(dir);
    volume = std::make_shared<DriveVolume>(std::move(ctx));
    auto m = fuse::make_fuse_mounter()->mount(dir.string(), volume);
    if (auto* host_ptr = std::get_if<std::unique_ptr<fuse::MountedVolume>>(&m)) host = std::move(*host_ptr);
  }
  ~Mounted() {
    if (host) host->unmount();
  }
  std::string at(const std::string& name) const { return (path / name).string(); }
  std::string d;  // the mount folder, quoted for a shell
  std::filesystem::path path;
  std::shared_ptr<DriveVolume> volume;
  std::unique_ptr<fuse::MountedVolume> host;
};

}  // namespace quillmar::drive
