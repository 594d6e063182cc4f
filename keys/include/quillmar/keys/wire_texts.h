#pragma once
// The error texts of the keys library that the interface matches on; app/tests/wire_texts_test.cpp
// holds them to ui/client/errors.ts.

namespace quillmar::keys {

// A notebook's key-derivation parameters lie outside what this program accepts.
inline constexpr const char* kKdfParamsOutOfRange = "notebook_kdf_params_out_of_range";

}  // namespace quillmar::keys
