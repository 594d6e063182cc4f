// Building a drive's namespace for a note of 10,000 resources in two shard folders
// (listing the data folder, then build_drive_context) against one readdir + statx walk of
// the same folder, in the same run: the floor. Goal: within 2 times the floor.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillmar/drive/drive_context.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr int kResources = 10000;

// The offset keeps every id the same length, r100000 to r109999. note() names its files by these
// ids and metas() lists the same ones.
std::string id_of(int i) { return "r" + std::to_string(100000 + i); }

// Built once and reused by later runs. The marker is written last, so an interrupted build is
// wiped and redone, and it lies beside the folder, where neither measured walk meets it. Its path
// runs through the folder, so deleting the folder also forces a rebuild. A changed kResources or
// layout needs that deletion.
const std::string& note() {
  static const std::string root = [] {
    std::string d = (fs::temp_directory_path() / "quillmar-drive-context-bench").string();
    const std::string done = d + "/../quillmar-drive-context-bench.complete";
    if (fs::exists(done)) return d;
    fs::remove_all(d);
    for (int i = 0; i < kResources; ++i) {
      fs::path shard = fs::path(d) / (i < kResources / 2 ? "res_0001" : "res_0002");
      // True at i = 0 and i = 5000, the first file of each shard.
      if (i % (kResources / 2) == 0) fs::create_directories(shard);
      std::ofstream(shard / (id_of(i) + ".enc")) << "x";
    }
    std::ofstream(done) << "";
    return d;
  }();
  return root;
}

std::vector<records::ResourceMeta> metas() {
  std::vector<records::ResourceMeta> out;
  for (int i = 0; i < kResources; ++i) {
    records::ResourceMeta m;
    m.id = id_of(i);
    // Albums hold 1000 consecutive resources, so each name occurs twice in one: 3 and 503 are both
    // "Photo 3.png" in /Album/0.
    m.name = "Photo " + std::to_string(i % 500) + ".png";  // collisions in each folder
    m.mime_type = "image/png";
    m.size = 1000;
    m.folder = "/Album/" + std::to_string(i / 1000);
    // Must split at the same index as the shard folders in note().
    m.res_shard_num = i < kResources / 2 ? 1 : 2;
    out.push_back(std::move(m));
  }
  return out;
}

void BM_BuildDriveContext(benchmark::State& state) {
  const auto list = metas();
  drive::DriveMountInputs in{nullptr, note(), fs::path(note()).parent_path().string(), std::nullopt, ".enc", list, {}};
  for (auto _ : state) {
    // Listed anew in every pass, because the floor also reads the directories each time.
    drive::DataDirListing listing = drive::winfsp_list_data_dir(note(), 10);
    auto built = drive::build_drive_context(in, listing, drive::DriveShared{});
    if (!built.ok()) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(built);
  }
  state.counters["resources"] = kResources;
}

// Counts folders as well as files: 2 shards and 10,000 files give 10,002. A folder that cannot be
// opened counts as empty.
std::size_t floor_walk(const std::string& path) {
  std::size_t n = 0;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    // Also skips "." and "..", which would otherwise recurse without end.
    if (e->d_name[0] == '.') continue;
    std::string child = path + "/" + e->d_name;
    // Zeroed, so an entry whose statx fails is not taken for a directory.
    struct statx sx {};
    ::statx(AT_FDCWD, child.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_BTIME, &sx);
    ++n;
    if (S_ISDIR(sx.stx_mode)) n += floor_walk(child);
  }
  ::closedir(d);
  return n;
}

void BM_Floor_ReaddirStatx(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor_walk(note()));
  state.counters["resources"] = kResources;
}

// Registered first: it calls note() ahead of its timed loop, so in this order the floor finds the
// folder ready.
BENCHMARK(BM_BuildDriveContext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_ReaddirStatx)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
