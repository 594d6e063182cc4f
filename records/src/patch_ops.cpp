/*
 * Reads patch operations from already parsed JSON by handing each to json::read_value for its
 * type.
 */
#include "quillmar/records/patch_ops.h"

namespace quillmar::records {

Result<DbPatchOp> read_dbpatchop(const Json& value) { return json::read_value<DbPatchOp>(value); }

Result<RemapPrefixOp> read_remap_prefix_op(const Json& value) { return json::read_value<RemapPrefixOp>(value); }

}  // namespace quillmar::records
