#include "quillmar/shell/runtime.h"

namespace quillmar::shell {

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  tasks_.join();
  blocking_.join();
}

}  // namespace quillmar::shell
