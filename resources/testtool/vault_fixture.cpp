// A test program only: encrypts one file into a notebook's resource folder under a new key
// made from a password, and prints the key's wrapped form (the created-key record) as one
// JSON line, so that a test can unlock the notebook through the program's own commands.
// Usage: quillmar_vault_fixture <plain file> <destination> <mime> <password>
#include <fmt/core.h>

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/keys/unlock.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/json.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  if (argc != 5) {
    fmt::print(stderr, "usage: {} <plain file> <destination> <mime> <password>\n", argv[0]);
    return 2;
  }
  auto material = keys::create_notebook_key_material(crypto::SecretBytes::from_text(argv[4]));
  if (!material.ok()) {
    fmt::print(stderr, "{}\n", material.status().message());
    return 1;
  }
  const std::string dest = argv[2];
  Status made = os::create_dirs(os::parent_of(dest));
  if (made.ok()) made = crypto::encrypt_file_to_chunk_file(argv[1], dest, material->master_key, argv[3], "", nullptr);
  if (!made.ok()) {
    fmt::print(stderr, "{}\n", made.message());
    return 1;
  }
  records::CreatedNotebookKey created{material->salt_hex,
                                      material->argon2_params,
                                      material->password_wrapped_key,
                                      material->recovery_wrapped_key,
                                      material->verify_blob,
                                      ""};
  fmt::print("{}\n", json::to_text(created));
  return 0;
}
