#pragma once
// A folder swapped to and fro with a link to another folder, on a thread of its own, for as
// long as the object lives: `folder` is in turn the real folder and a link to `elsewhere`
// (and, for a moment in between, missing). A path through `folder` checked at one moment
// and opened again at the next may lead out of it; races against such checks use this.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

namespace quillmar::testing {

class FolderSwap final {
 public:
  FolderSwap(std::filesystem::path folder, std::filesystem::path elsewhere)
      : folder_(std::move(folder)), elsewhere_(std::move(elsewhere)), thread_([this] { run(); }) {}
  ~FolderSwap() {
    stop_ = true;
    thread_.join();
  }
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;

  long swaps() const { return swaps_; }

 private:
  void run() {
    namespace fs = std::filesystem;
    const fs::path held = folder_.string() + ".held";
    std::error_code ec;
    while (!stop_) {
      fs::rename(folder_, held, ec);
      fs::create_symlink(elsewhere_, folder_, ec);
      fs::remove(folder_, ec);  // the link, never the folder it leads to
      fs::rename(held, folder_, ec);
      ++swaps_;
    }
  }

  std::filesystem::path folder_;
  std::filesystem::path elsewhere_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace quillmar::testing
