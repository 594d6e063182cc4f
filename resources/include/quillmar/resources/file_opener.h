#pragma once
// Opening a file of a note's resources in the desktop's default program, from the file
// viewer: a document, picture, sound or film. The file must lie in the resource store of the
// notebook the call names (below its registered root, inside a note's "resources" folder
// when the notebook is plain, its "._data" folder when it is encrypted), judged on the
// canonical path, so neither "..", a link out of the notebook nor another notebook's file is
// reached. A plain file is opened where it lies; an encrypted one is first decrypted into a
// new private spool file (mode 0600 in the user's 0700 spool folder), which goes when the
// notebook is locked, when the main window closes, or at the next start-up's sweep.
// Thread safety: free functions, any thread; the root index lock is held only to copy the root.
#include <string>
#include <string_view>

#include "quillmar/records/result.h"
#include "quillmar/resources/image_viewer.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::folders {
struct NotebookRootIndex;
}

namespace quillmar::resources {

// True when the final name of `path` ends in an extension whose default program is a viewer
// or player (PDF, the viewer's images, common sound and film types; the list is in the
// source), ASCII case ignored. Programs, scripts and launchers are never among them.
bool is_outside_openable_name(std::string_view path);

// The canonical path of the regular file `path` inside the store `store` ("resources" or
// "._data") of the notebook `notebook_id`. Errors: "open_file_not_registered" (no root for the
// id), "open_file_unresolved: {}", "open_file_outside_store", "open_file_not_a_file", and the
// root index's poisoned text.
Result<std::string> confined_store_file(folders::NotebookRootIndex& roots, const std::string& notebook_id,
                                        const std::string& path, std::string_view store);

// A plain notebook's file, opened where it lies. Also "open_file_type_refused" and
// "open_file_launch_failed: {}".
Status open_plain_resource_file(folders::NotebookRootIndex& roots, const std::string& notebook_id,
                                const std::string& path, const Launcher& launch);

// An encrypted notebook's resource, decrypted under the name `output_name` (its extension
// decides the type) into a spool file that is then opened. The type is judged before any
// key or file is touched; a failure after the spool file was made removes it.
Status open_encrypted_resource_file(NotebookKeyStates states, folders::NotebookRootIndex& roots,
                                    const std::string& notebook_id, const std::string& resource_path,
                                    const std::string& output_name, const Launcher& launch);

}  // namespace quillmar::resources
