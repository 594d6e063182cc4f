#include "quillmar/platform/module.h"

#include <dlfcn.h>

#include "quillmar/platform/paths.h"

namespace quillmar::os {

namespace {

// The loader's text for the last failure on this thread (dlerror is per thread in glibc).
std::string loader_error(const char* fallback) {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string(fallback);
}

}  // namespace

Result<std::string> program_dir() {
  QM_ASSIGN_OR_RETURN(std::string exe, canonicalize("/proc/self/exe"));
  return parent_of(exe);
}

Result<void*> module_symbol(const std::string& path, const std::string& symbol) {
  if (path.find('\0') != std::string::npos || symbol.find('\0') != std::string::npos) {
    return Status::InvalidArgument("module path or symbol holds a NUL byte");
  }
  // RTLD_NOW: a module whose symbols cannot all be bound fails here, not at a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Status::Unavailable(loader_error("the module could not be loaded"));
  ::dlerror();
  void* address = ::dlsym(handle, symbol.c_str());
  if (address == nullptr) return Status::Unavailable(loader_error("the module lacks its entry point"));
  return address;
}

Result<void*> program_module_symbol(const std::string& file, const std::string& symbol) {
  QM_ASSIGN_OR_RETURN(std::string dir, program_dir());
  return module_symbol(join(dir, file), symbol);
}

}  // namespace quillmar::os
