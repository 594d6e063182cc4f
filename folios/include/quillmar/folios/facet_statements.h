#pragma once
// The statements on `facet_definitions`: each takes the connection the command frame chose
// and answers its value or SQLite's message unchanged; every value is bound.
// Thread safety: as the connection (one thread at a time).

#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/folio_records.h"
#include "quillmar/records/result.h"

namespace quillmar::folios {

Result<std::vector<records::FacetDefinitionRow>> query_facet_definitions(db::Connection& c);
// An existing row keeps its `created_at`.
Status upsert_facet_definition_sql(db::Connection& c, const records::FacetDefinitionRow& row);
// All of the list or none of it.
Status delete_facet_definitions_tx(db::Connection& c, const std::vector<std::string>& ids);

}  // namespace quillmar::folios
