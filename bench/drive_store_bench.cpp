// `cp` of a 256 MiB file onto a real drive mount until its store has ended (the handle
// encrypted into the note folder, the cleanup count back at 0), against `cp` of the same
// file on the same disk followed by an fsync of the copy (the floor: a store ends with
// one), same run. Goal: at least a quarter of the floor's rate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "drive_bench_mount.h"
#include "quillmar/keys/plain_spool.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 256u * 1024 * 1024;

struct Setup {
  fs::path root = fs::temp_directory_path() / "quillmar-drive-store-bench";
  std::shared_ptr<drive::DriveVolume> volume;
  std::unique_ptr<fuse::MountedVolume> host;

  Setup() {
    fs::remove_all(root);
    fs::create_directories(root / "book" / "note");
    fs::create_directories(root / "mnt");
    std::ofstream(root / "book" / ".notebookinfo") << "{}";
    keys::init_spool_root_at((root / "spool").string(), (root / "temp").string());
    std::string plain(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) plain[i] = static_cast<char>(i * 2654435761u >> 24);
    std::ofstream(root / "plain", std::ios::binary).write(plain.data(), static_cast<std::streamsize>(plain.size()));
    drive::DriveMountInputs in;
    in.note_folder = (root / "book" / "note").string();
    in.notebook_root = (root / "book").string();
    in.file_extension = ".enc";
    auto mounted = bench::mount_bench_drive(
        in, std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k'))),
        (root / "mnt").string());
    volume = std::move(mounted.volume);
    host = std::move(mounted.host);
  }
  ~Setup() {
    if (host) host->unmount();
    fs::remove_all(root);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

void BM_DriveCopyUntilStored(benchmark::State& state) {
  Setup& s = setup();
  if (!s.host) return state.SkipWithError("mount failed");
  const std::string plain = (s.root / "plain").string();
  const std::string target = (s.root / "mnt" / "copy.bin").string();
  for (auto _ : state) {
    // The stat waits for the release, and the release for the store.
    if (sh("cp '" + plain + "' '" + target + "' && stat '" + target + "' > /dev/null") != 0) {
      return state.SkipWithError("copy failed");
    }
    if (s.volume->context().shared.cleanup_count->load() != 0) return state.SkipWithError("store still running");
    state.PauseTiming();
    (void)sh("rm '" + target + "'");
    fs::remove_all(s.root / "book" / "note");
    fs::create_directories(s.root / "book" / "note");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_PlainCopyAndFsync(benchmark::State& state) {
  Setup& s = setup();
  const std::string plain = (s.root / "plain").string();
  const std::string target = (s.root / "copy.bin").string();
  for (auto _ : state) {
    if (sh("cp '" + plain + "' '" + target + "' && sync '" + target + "'") != 0) {
      return state.SkipWithError("copy failed");
    }
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_DriveCopyUntilStored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainCopyAndFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
