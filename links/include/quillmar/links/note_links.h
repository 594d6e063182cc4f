#pragma once
// The links between the notes of one notebook, kept in its `note_links` table as ordered
// pairs of note ids, compared byte for byte. The interface finds the links in a note's
// content; this layer only stores the pairs and answers who links to whom.
// Errors: SQLite's message unchanged (begin, statement, commit). A failed write changes
// nothing. The reads (every link, the backlinks of a note) are db/'s `list_note_links` and
// `list_backlinks`.
// Thread safety: on a connection held by the calling thread.
#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/folio_records.h"
#include "quillmar/records/result.h"

namespace quillmar::links {

using records::BacklinkRow;
using records::NoteLinkRow;

// Replaces every outgoing link of `source_id` by `target_ids`, in one transaction on the
// writer. An entry equal to `source_id` is skipped (no self-links); a repeated entry is
// kept once by the table's key.
Status replace_note_links_tx(db::Connection& c, const std::string& source_id,
                             const std::vector<std::string>& target_ids);
// The same replacement inside the transaction the caller holds.
Status replace_note_links_step(db::Connection& c, const std::string& source_id,
                               const std::vector<std::string>& target_ids);

// Adds `rows` in one transaction; pairs already stored are kept, nothing is removed, and
// rows are not filtered (an import may store a self-link or empty ids).
Status import_note_links_tx(db::Connection& c, const std::vector<NoteLinkRow>& rows);

}  // namespace quillmar::links
