// The folder walks on a tree of 100,000 files (100 folders of 1,000 under 10 top folders,
// every 100th name a hard link) against the system tools doing the same work on the same
// tree, in the same run: get_folder_size's walk against `du -sbl` (apparent sizes, each
// hard-linked name counted), and scan_resources_deep (listing and its JSON) against
// `find -printf '%s %p\n'`. The tools' output goes to /dev/null; their process start is
// charged to them. Goals: the size walk within 1.5 times du, the listing within 2 times find.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillmar/folders/folder_info.h"
#include "quillmar/folders/resource_listing.h"
#include "quillmar/records/json.h"

extern char** environ;

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr int kTop = 10, kSub = 10, kFiles = 1000;

const std::string& tree() {
  static const std::string root = [] {
    std::string d = (fs::temp_directory_path() / "quillmar-folder-walk-bench").string();
    const std::string done = d + "/.complete";
    if (fs::exists(done)) return d;
    fs::remove_all(d);
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        fs::path folder = fs::path(d) / ("top" + std::to_string(t)) / ("sub" + std::to_string(s));
        fs::create_directories(folder);
        for (int f = 0; f < kFiles; ++f) {
          fs::path file = folder / ("file-" + std::to_string(f) + ".png");
          if (f % 100 == 99) {
            fs::create_hard_link(folder / "file-0.png", file);
          } else {
            std::ofstream(file) << std::string(static_cast<std::size_t>(f % 64), 'x');
          }
        }
      }
    }
    std::ofstream(done) << "";
    return d;
  }();
  return root;
}

// Runs a tool with its output thrown away; false when it did not end with 0.
bool run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FolderSize(benchmark::State& state) {
  const std::string& root = tree();
  for (auto _ : state) benchmark::DoNotOptimize(folders::folder_size_bytes(root));
  state.counters["files"] = kTop * kSub * kFiles;
}

void BM_DuApparentSizes(benchmark::State& state) {
  const std::string& root = tree();
  for (auto _ : state) {
    if (!run_tool({"du", "-sbl", root})) state.SkipWithError("du failed");
  }
}

void BM_ScanResourcesDeep(benchmark::State& state) {
  const std::string& root = tree();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(folders::list_resources_deep(root));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_FindPrintf(benchmark::State& state) {
  const std::string& root = tree();
  for (auto _ : state) {
    if (!run_tool({"find", root, "-printf", "%s %p\n"})) state.SkipWithError("find failed");
  }
}

BENCHMARK(BM_FolderSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DuApparentSizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanResourcesDeep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
