#pragma once
// The error texts about a notebook's root folder that the interface matches on, here as the
// lowest library that states them (several refuse a root alike); app/tests/wire_texts_test.cpp
// holds them to ui/client/errors.ts.

namespace quillmar::crypto {

// The folder is no notebook root (it holds no notebook marker).
inline constexpr const char* kNotebookRootNotWritable = "notebook_root_not_writable";
// Followed by what failed: the root could not be examined.
inline constexpr const char* kNotebookRootUnverifiedPrefix = "notebook_root_unverified: ";
// A call that needs a notebook root was given a blank one.
inline constexpr const char* kNotebookRootRequired = "notebook_root_required";

}  // namespace quillmar::crypto
