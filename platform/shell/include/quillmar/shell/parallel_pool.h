#pragma once
// A fixed set of worker threads for data-parallel loops over indexes.
// Thread safety: a pool may be shared by any threads.
#include <cstddef>
#include <functional>
#include <memory>

namespace quillmar::shell {

class ParallelPool final {
 public:
  // Starts the threads; std::system_error when they cannot be made.
  explicit ParallelPool(std::size_t threads);
  ~ParallelPool();
  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;

  std::size_t size() const { return threads_; }
  // Calls fn(i) once for every i below n and returns when all calls are done. With
  // `caller_helps` the calling thread takes indexes too (at most size() threads in all);
  // without, only the pool's threads do while the caller waits. The first exception stops
  // the remaining indexes and is rethrown here.
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn, bool caller_helps = true);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t threads_;
};

}  // namespace quillmar::shell
