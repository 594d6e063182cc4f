/*
 * Connects the shell's resource commands to the functions that read, decrypt, cache and open
 * resource files. A handler takes its arguments from the invocation by name, passes them on with
 * the key stores or notebook roots from the app's state, and turns the outcome into a JSON or null
 * reply. The argument and result macros return early, so a bad argument or an unresolved key ends
 * a command before its file work starts. Registration at the end decides how each handler is run.
 */
#include "quillmar/resources/resource_read_commands.h"

#include "quillmar/folders/folder_state.h"
#include "quillmar/resources/file_opener.h"
#include "quillmar/resources/image_viewer.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/resources/resource_reads.h"
#include "quillmar/resources/vcache.h"

namespace quillmar::resources {

namespace {

using shell::Invocation;
using shell::Reply;

// The index leads from a notebook id to its key text, and the cache supplies decoded key bytes;
// the read functions take both together.
NotebookKeyStates key_states(Invocation& inv) {
  return {inv.state<keys::NotebookKeyIndex>(), inv.state<keys::MasterKeyBytesCache>()};
}

// A file that is not recognised still gives a successful reply, holding the invalid header shape.
// Errors come from the arguments or the key.
Reply read_resource_v2_header(Invocation& inv) {
  QM_PATH_ARG(std::string, resource_path, inv, "resourcePath");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(records::ResourceV2Header header,
                      read_resource_header(key_states(inv), resource_path, notebook_id));
  return shell::json_reply(header);
}

// The whole body travels in the reply as base64, which adds a third: 3 MB of plaintext becomes 4
// MB of text. The command below writes to disk instead.
Reply decrypt_resource_v2(Invocation& inv) {
  QM_PATH_ARG(std::string, resource_path, inv, "resourcePath");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(records::DecryptedBytes bytes,
                      decrypt_resource_bytes(key_states(inv), resource_path, notebook_id));
  return shell::json_reply(bytes);
}

Reply decrypt_resource_to_file(Invocation& inv) {
  QM_PATH_ARG(std::string, resource_path, inv, "resourcePath");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_PATH_ARG(std::string, output_path, inv, "outputPath");
  QM_TRY(write_resource_plaintext(key_states(inv), resource_path, notebook_id, output_path));
  return shell::null_reply();
}

Reply save_resource_vcache(Invocation& inv) {
  QM_PATH_ARG(std::string, vcache_dir, inv, "vcacheDir");
  QM_PATH_ARG(std::string, resource_path, inv, "resourcePath");
  QM_ARG(std::string, bytes_base64, inv, "bytesBase64");
  QM_ARG(std::string, mime, inv, "mimeType");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  // The key is resolved before the save, so a failure here leaves the vcache folder untouched.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key,
                      resolve_notebook_key_bytes(key_states(inv), notebook_id, KeyBytesSource::kCache));
  QM_TRY(save_vcache_file(vcache_dir, resource_path, bytes_base64, mime, key));
  return shell::null_reply();
}

// The key is resolved before the job is handed over, so a key failure starts no job. The job
// captures the paths by reference, which requires it to finish before this function returns.
Reply load_resource_vcache(Invocation& inv) {
  QM_PATH_ARG(std::string, vcache_dir, inv, "vcacheDir");
  QM_PATH_ARG(std::string, resource_path, inv, "resourcePath");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key,
                      resolve_notebook_key_bytes(key_states(inv), notebook_id, KeyBytesSource::kCache));
  // The job owns the key and wipes it when it ends, whatever its outcome.
  return inv.app().runtime().blocking_job(kVcacheJobFailed, [&, key = std::move(key)]() -> Reply {
    QM_ASSIGN_OR_RETURN(auto entry, load_vcache_file(resource_path, vcache_dir, key));
    // A missing entry is answered with null, not an error, so the caller can tell a cache miss
    // from a failed load.
    if (!entry) return shell::null_reply();
    return shell::json_reply(*entry);
  });
}

Reply sweep_orphan_vcache(Invocation& inv) {
  QM_PATH_ARG(std::string, vcache_dir, inv, "vcacheDir");
  // These are the file names handed to the sweep as the ones to keep. No key is resolved, unlike
  // in the load and save commands.
  QM_PATH_ARG(std::vector<std::string>, keep, inv, "validBinFilenames");
  return inv.app().runtime().blocking_job(
      kVcacheJobFailed, [&]() -> Reply { return shell::json_reply(sweep_vcache_dir(vcache_dir, keep)); });
}

Reply open_image_in_default_viewer(Invocation& inv) {
  QM_ARG(std::string, mode, inv, "mode");
  QM_PATH_ARG(std::string, path, inv, "path");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_OPT_PATH_ARG(std::string, output_name, inv, "outputName");
  shell::Host& host = inv.app().host();
  // The launcher holds a reference to the host, so it must not outlive the app. Passing it in
  // keeps the opening functions independent of the shell.
  const Launcher launch = [&host](const std::string& target) { return host.open_external(target); };
  if (mode == "plain") {
    QM_TRY(open_plain_image(inv.state<folders::NotebookRootIndex>(), path, launch));
  } else if (mode == "encrypted") {
    // The output name is passed on as an optional here, whereas the resource command below insists
    // on one in its encrypted mode.
    QM_TRY(open_encrypted_image(key_states(inv), path, notebook_id, output_name, launch));
  } else {
    return Status::InvalidArgument("未知のモード: " + mode);
  }
  return shell::null_reply();
}

// The file viewer's "open in the desktop's program": a plain notebook's file where it lies,
// an encrypted one through a private spool copy. The desktop host starts xdg-open with the
// one canonical path as its argument; the hosts without a desktop only log the request.
Reply open_resource_in_default_app(Invocation& inv) {
  QM_ARG(std::string, mode, inv, "mode");
  // Required, unlike in the image command, because both modes pass it on together with the
  // notebook roots.
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_PATH_ARG(std::string, path, inv, "path");
  QM_OPT_PATH_ARG(std::string, output_name, inv, "outputName");
  shell::Host& host = inv.app().host();
  const Launcher launch = [&host](const std::string& target) { return host.open_external(target); };
  auto& roots = inv.state<folders::NotebookRootIndex>();
  if (mode == "plain") {
    QM_TRY(open_plain_resource_file(roots, notebook_id, path, launch));
  } else if (mode == "encrypted") {
    // Checked before any key or file is touched. Plain mode ignores the output name, so only this
    // branch demands it.
    if (!output_name) return Status::InvalidArgument("open_file_output_name_required");
    QM_TRY(open_encrypted_resource_file(key_states(inv), roots, notebook_id, path, *output_name, launch));
  } else {
    return Status::InvalidArgument("open_file_unknown_mode: " + mode);
  }
  return shell::null_reply();
}

}  // namespace

// The strings are the names callers use, so changing one breaks them. The header read is plain
// sync because it loads little: three bytes plus a header, or a legacy blob under a size limit.
// Handlers that decrypt, save or launch are registered off the loop, and the two async ones pass
// their work to the runtime's blocking job.
void register_resource_read_commands(shell::CommandTable& table) {
  table.add_sync("read_resource_v2_header", read_resource_v2_header);
  table.add_sync_off_loop("decrypt_resource_v2", decrypt_resource_v2);
  table.add_sync_off_loop("decrypt_resource_to_file", decrypt_resource_to_file);
  table.add_sync_off_loop("save_resource_vcache", save_resource_vcache);
  table.add_async("load_resource_vcache", load_resource_vcache);
  table.add_async("sweep_orphan_vcache", sweep_orphan_vcache);
  table.add_sync_off_loop("open_image_in_default_viewer", open_image_in_default_viewer);
  table.add_sync_off_loop("open_resource_in_default_app", open_resource_in_default_app);
}

}  // namespace quillmar::resources
