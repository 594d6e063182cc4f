// Sequential 1 MiB reads of a 256 MiB resource through a real drive mount, against plain
// 1 MiB reads of the same plaintext kept as an ordinary file on the same disk, same run.
// Goal: at least half the plain rate. Each is measured cold (the cached pages of the file
// read, and of the encrypted file behind the mount, evicted before every pass) and warm. A third case mounts, through
// the same FUSE adapter, a volume whose one file is served from memory with no disk and no cipher: what the kernel's
// FUSE path and the adapter allow a drive at best. A fourth reads the drive cold with the
// encrypted file behind it left in memory, which parts the disk's share from the rest.
// By default every case runs in 7 repetitions in random interleaved order (alternated
// rounds: a machine whose load or disk changes meanwhile weighs on every case alike); the
// end prints each case's median pass with the load, and the drive's cold read against the
// memory volume's (goal >= 0.85). Flags given on the command line replace those defaults.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "drive_bench_mount.h"
#include "quillmar/crypto/chunk_file_writer.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 256u * 1024 * 1024;
constexpr std::size_t kRead = 1024 * 1024;

struct Setup {
  fs::path root = fs::temp_directory_path() / "quillmar-drive-read-bench";
  std::shared_ptr<const crypto::SecretBytes> key =
      std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
  std::unique_ptr<fuse::MountedVolume> host;

  Setup() {
    fs::remove_all(root);
    fs::create_directories(root / "note");
    fs::create_directories(root / "mnt");
    std::string plain(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) plain[i] = static_cast<char>(i * 2654435761u >> 24);
    std::ofstream(root / "plain", std::ios::binary).write(plain.data(), static_cast<std::streamsize>(plain.size()));
    (void)crypto::write_chunk_file_from_bytes(crypto::as_bytes(plain), (root / "note" / "r1.enc").string(), key->view(),
                                              "application/octet-stream", "big.bin");
    drive::DriveMountInputs in;
    in.note_folder = (root / "note").string();
    in.notebook_root = root.string();
    in.file_extension = ".enc";
    in.resource_metas.push_back(
        {"r1", "big.bin", "application/octet-stream", kSize, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    host = bench::mount_bench_drive(in, key, (root / "mnt").string()).host;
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

// One read-only file, "big.bin", whose bytes come from memory.
class MemoryVolume final : public fuse::Volume {
 public:
  explicit MemoryVolume(std::size_t size) : bytes_(size, 'q') {}
  std::optional<fuse::NodeInfo> stat(const std::string& path) override {
    if (path == "\\") return fuse::NodeInfo{true, 0, 0, 0};
    if (path == "\\big.bin") return fuse::NodeInfo{false, bytes_.size(), 0, 0};
    return std::nullopt;
  }
  std::optional<std::vector<fuse::DirItem>> list(const std::string& path) override {
    if (path != "\\") return std::nullopt;
    return std::vector<fuse::DirItem>{{"big.bin", *stat("\\big.bin")}};
  }
  std::variant<std::unique_ptr<fuse::OpenFile>, int> open(const std::string& path, bool write_access) override {
    if (path != "\\big.bin") return ENOENT;
    if (write_access) return EACCES;
    return std::unique_ptr<fuse::OpenFile>(new File(bytes_));
  }
  std::variant<std::unique_ptr<fuse::OpenFile>, int> create(const std::string&) override { return EACCES; }
  std::variant<fuse::NodeInfo, int> make_folder(const std::string&) override { return EACCES; }
  int rename(const std::string&, const std::string&, bool) override { return EACCES; }
  int remove(const std::string&, bool) override { return EACCES; }
  fuse::VolumeSpace space() override { return {bytes_.size(), 0}; }
  std::string node_key(const std::string& path) override { return path; }
  std::vector<fuse::Invalidation> take_invalidations() override { return {}; }

 private:
  class File final : public fuse::OpenFile {
   public:
    explicit File(const std::string& bytes) : bytes_(bytes) {}
    std::variant<std::size_t, int> read(char* buf, std::size_t length, std::uint64_t offset) override {
      if (offset >= bytes_.size()) return std::size_t{0};
      const std::size_t n = std::min<std::size_t>(length, bytes_.size() - offset);
      std::memcpy(buf, bytes_.data() + offset, n);
      return n;
    }
    std::variant<std::size_t, int> write(const char*, std::size_t, std::uint64_t, bool, bool) override {
      return EACCES;
    }
    std::variant<fuse::NodeInfo, int> set_size(std::uint64_t, bool) override { return EACCES; }
    std::variant<fuse::NodeInfo, int> info() override { return fuse::NodeInfo{false, bytes_.size(), 0, 0}; }
    int overwrite() override { return EACCES; }
    std::optional<fuse::ContentStamp> content_stamp() override { return fuse::ContentStamp{1, 1, bytes_.size(), 0, 0}; }
    bool flush() override { return true; }
    bool has_changes() override { return false; }
    void release() override {}

   private:
    const std::string& bytes_;
  };
  std::string bytes_;
};

struct MemorySetup {
  fs::path dir = fs::temp_directory_path() / "quillmar-drive-read-bench-memory";
  std::unique_ptr<fuse::MountedVolume> host;
  MemorySetup() {
    fs::create_directories(dir);
    auto mounted = fuse::make_fuse_mounter()->mount(dir.string(), std::make_shared<MemoryVolume>(kSize));
    if (auto* h = std::get_if<std::unique_ptr<fuse::MountedVolume>>(&mounted)) host = std::move(*h);
  }
  ~MemorySetup() {
    if (host) host->unmount();
    fs::remove_all(dir);
  }
};

// The cached pages of the files a pass reads (the file it opens and the files behind it)
// handed back to the kernel, written out first so that they can go: a cold pass without
// emptying the page cache of the whole machine, which others share.
void evict(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Each pass's time in ms, by case ("drive cold", ...), over every repetition.
std::map<std::string, std::vector<double>>& passes() {
  static std::map<std::string, std::vector<double>> p;
  return p;
}

void read_all(benchmark::State& state, const std::string& name, const fs::path& path,
              const std::vector<fs::path>& behind = {}) {
  const bool cold = state.range(0) != 0;
  std::vector<double>& times = passes()[name + (cold ? " cold" : " warm")];
  std::vector<char> buf(kRead);
  std::vector<fs::path> files = behind;
  files.push_back(path);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict(files);
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (total != kSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_DriveMountRead(benchmark::State& state) {
  if (!setup().host) return state.SkipWithError("mount failed");
  read_all(state, "drive", setup().root / "mnt" / "big.bin", {setup().root / "note" / "r1.enc"});
}
void BM_PlainFileRead(benchmark::State& state) { read_all(state, "plain file", setup().root / "plain"); }
void BM_MemoryVolumeRead(benchmark::State& state) {
  static MemorySetup memory;
  if (!memory.host) return state.SkipWithError("mount failed");
  read_all(state, "memory volume", memory.dir / "big.bin");
}

// The drive with only its own pages evicted: the encrypted file stays in the page cache, so
// the pass shows the cipher and the adapter without the disk.
void BM_DriveMountReadCachedBehind(benchmark::State& state) {
  if (!setup().host) return state.SkipWithError("mount failed");
  read_all(state, "drive, file behind cached", setup().root / "mnt" / "big.bin");
}
BENCHMARK(BM_DriveMountReadCachedBehind)->ArgName("cold")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriveMountRead)->ArgName("cold")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFileRead)->ArgName("cold")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryVolumeRead)->ArgName("cold")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7", mixed = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(reps.data());
    args.push_back(mixed.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  const std::string before = load();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("load before: %s  after: %s\n", before.c_str(), load().c_str());
  for (const auto& [name, times] : passes()) {
    const double ms = median(times);
    std::printf("%-32s median %8.1f ms  %7.1f MiB/s  (%zu passes)\n", name.c_str(), ms,
                ms > 0 ? (kSize >> 20) / ms * 1e3 : 0.0, times.size());
  }
  const double drive = median(passes()["drive cold"]), memory = median(passes()["memory volume cold"]);
  if (drive > 0 && memory > 0) std::printf("drive cold / memory volume cold: %.2fx (goal >= 0.85)\n", memory / drive);
  return 0;
}
