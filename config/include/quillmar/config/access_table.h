#pragma once
// The access table of the shell's own services: which window labels may call which
// operation ("<service>|<operation>"). The program's commands are outside it.
// Thread safety: constant data and pure functions.

#include <string>
#include <string_view>

namespace quillmar::config {

// True when a page of the program's own origin in the window `label` may call `operation`.
bool operation_allowed(std::string_view operation, std::string_view label);

// The refusal text of a call the table does not admit.
std::string acl_refusal(std::string_view operation);

}  // namespace quillmar::config
