#include "quillmar/indexfiles/index_locks.h"

namespace quillmar::indexfiles {

Result<std::shared_ptr<std::mutex>> FileLocks::lock_for(const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto guard, locks_.lock());
  auto& m = (*guard)[path];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace quillmar::indexfiles
