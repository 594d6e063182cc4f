#pragma once
// Shared modules opened at run time, so that a part with heavy libraries (the desktop host)
// costs nothing in the modes that never use it, and the folder of the running program,
// where those modules are installed. Thread-safe.

#include <string>

#include "quillmar/records/result.h"

namespace quillmar::os {

// The canonical folder of the running program (from /proc/self/exe, links resolved).
Result<std::string> program_dir();

// Opens the module at `path` with every symbol bound at once and answers the address of
// `symbol` in it. The module stays loaded for the life of the process (toolkits cannot be
// unloaded). InvalidArgument for a path or name holding a NUL byte; Unavailable with the
// loader's own text when the file is missing, cannot be loaded or lacks the symbol.
Result<void*> module_symbol(const std::string& path, const std::string& symbol);

// module_symbol for the module named `file` in program_dir(), where modules are installed
// (never a path from the environment or the build tree).
Result<void*> program_module_symbol(const std::string& file, const std::string& symbol);

// A unique_ptr deleter handing an object back through the member `Release` of the module's
// function table that made it.
template <class Table, class T, auto Release>
struct TableReleaser {
  const Table* table;
  void operator()(T* p) const { (table->*Release)(p); }
};

}  // namespace quillmar::os
