#pragma once
// The links between the notes of one notebook, kept in its `note_links` table as ordered
// pairs of note ids, compared byte for byte. The interface finds the links in a note's
// content; this layer only stores the pairs and answers who links to whom.
// Errors: SQLite's message unchanged (begin, statement, commit), or a row that breaks the
// column mapping. A failed write changes nothing.
// Thread safety: on a connection held by the calling thread.
#include <string>
#include <vector>

#include "quillmar/records/folio_records.h"
#include "quillmar/records/result.h"

struct sqlite3;

namespace quillmar::links {

using records::BacklinkRow;
using records::NoteLinkRow;

// Replaces every outgoing link of `source_id` by `target_ids`, in one transaction on the
// writer. An entry equal to `source_id` is skipped (no self-links); a repeated entry is
// kept once by the table's key.
Status replace_note_links_tx(sqlite3* db, const std::string& source_id, const std::vector<std::string>& target_ids);

// Adds `rows` in one transaction; pairs already stored are kept, nothing is removed, and
// rows are not filtered (an import may store a self-link or empty ids).
Status import_note_links_tx(sqlite3* db, const std::vector<NoteLinkRow>& rows);

// Every stored link, in no promised order.
Result<std::vector<NoteLinkRow>> query_note_links(sqlite3* db);

// The live notes that link to `target_id`, oldest first (ties by id), each once.
Result<std::vector<BacklinkRow>> query_backlinks(sqlite3* db, const std::string& target_id);

}  // namespace quillmar::links
