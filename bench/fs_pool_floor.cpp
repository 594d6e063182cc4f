// The floor of the pages' file service: a thread pool doing the system calls one call of the
// service needs, with no messaging, no scope check and no descriptor bookkeeping.
//   exists    stat() of one of the files in the folder
//   new       open(O_CREAT|O_EXCL), write 4 KB, fsync, close, fsync the folder: a new
//             file kept durably, name and all
//   replaced  the same into a temporary beside one of the files, rename over it, fsync the
//             folder: a file replaced durably
// Usage: fs_pool_floor <exists|new|replaced> <folder> <calls> <threads> <tag>
// `exists` and `replaced` use the files f0 .. f63 of the folder (made here when missing);
// `new` makes n-<tag>-<i>. Prints {"calls": n, "seconds": s, "rate": calls a second}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFiles = 64;
const std::string kData(4096, 'x');

bool write_durably(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, kData.data(), kData.size()) == static_cast<ssize_t>(kData.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool flush_folder(const std::string& dir) {
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  const bool ok = ::fsync(d) == 0;
  ::close(d);
  return ok;
}

bool create_durably(const std::string& dir, const std::string& path) {
  return write_durably(path) && flush_folder(dir);
}

bool replace_durably(const std::string& dir, const std::string& path, long i) {
  const std::string tmp = path + ".tmp-" + std::to_string(i);
  ::unlink(tmp.c_str());
  if (!write_durably(tmp) || ::rename(tmp.c_str(), path.c_str()) != 0) return false;
  return flush_folder(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: fs_pool_floor <exists|new|replaced> <folder> <calls> <threads> <tag>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const long calls = std::atol(argv[3]);
  const int threads = std::atoi(argv[4]);
  const std::string tag = argv[5];
  auto file = [&](long i) { return dir + "/f" + std::to_string(i % kFiles); };
  for (long i = 0; i < kFiles; ++i) {
    struct stat st;
    if (::stat(file(i).c_str(), &st) != 0 && !write_durably(file(i))) return 1;
  }
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (long i = next++; i < calls; i = next++) {
        bool ok = true;
        if (mode == "exists") {
          struct stat st;
          ok = ::stat(file(i).c_str(), &st) == 0;
        } else if (mode == "new") {
          ok = create_durably(dir, dir + "/n-" + tag + "-" + std::to_string(i));
        } else {
          ok = replace_durably(dir, file(i), i);
        }
        if (!ok) failed = true;
      }
    });
  }
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) return 1;
  std::printf("{\"calls\": %ld, \"seconds\": %.6f, \"rate\": %.1f}\n", calls, s, calls / s);
  return 0;
}
