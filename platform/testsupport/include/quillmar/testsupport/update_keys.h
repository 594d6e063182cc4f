#pragma once
// Two minisign key pairs ("a" and "b") made with Debian's minisign in a fresh folder, and
// signatures in the form the update server publishes (base64 of the signature file).
// Thread safety: one per test thread.

#include <string>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::testing {

// A small package in the Debian archive form: the ar magic and a "debian-binary" member.
std::string fake_debian_package();

class UpdateKeys final {
 public:
  UpdateKeys();
  // The public key of `who` as base64 of its key file.
  std::string public_key(const std::string& who) const;
  // The signature of `content` by `who` with `trusted_comment` (a release names its version
  // there, "version:<v>"); `legacy` signs the bytes, not their hash.
  std::string sign(const std::string& content, const std::string& who, const std::string& trusted_comment,
                   bool legacy = false) const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace quillmar::testing
