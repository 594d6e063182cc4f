#pragma once
// The error texts of the command shell that callers see; app/tests/wire_texts_test.cpp
// holds the tables to the interface's sources.

namespace quillmar::shell {

// A call whose name is not in the command table: the prefix, the name as called, the
// suffix ("Command nope not found").
inline constexpr const char* kUnknownCommandPrefix = "Command ";
inline constexpr const char* kUnknownCommandSuffix = " not found";

}  // namespace quillmar::shell
