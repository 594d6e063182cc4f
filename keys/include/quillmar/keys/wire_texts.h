#pragma once
// The error texts of the keys library that the interface matches on; app/tests/wire_texts_test.cpp
// holds them to ui/client/errors.ts.

namespace quillmar::keys {

// A notebook's key-derivation parameters lie outside what this program accepts.
inline constexpr const char* kKdfParamsOutOfRange = "notebook_kdf_params_out_of_range";
// An encrypted notebook's key is not at hand: the notebook is unknown to the key index, or
// no key text is registered for it.
inline constexpr const char* kKeyUnresolved = "notebook_key_unresolved";

}  // namespace quillmar::keys
