// Patch operations: the tag in both forms, each kind's bounds and the prefix action.
#include "quillmar/records/patch_ops.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::ReadCase;

// The parse result is used unchecked, so `text` must be valid JSON and the reasons that come back
// are the reader's own.
std::string op_outcome(const char* text) {
  auto r = read_dbpatchop(*json::parse(text));
  return r.ok() ? "ok" : r.status().message();
}

// An operation is an object with a `kind` member or an array that starts with the kind. Array
// lengths leave out that tag: `["InsertRow","t"]` has length 1 where 2 are expected.
// PurgeTrashedNotes has no fields, so its array form refuses any further element, while its object
// form passes over extra members, even a numeric `table`. Kinds are matched by exact case.
TEST(PatchOps, TagAndShapes) {
  // For a member that holds any JSON value, null and absent differ: SetColumnAll reads with a null
  // `value` and fails without one.
  const ReadCase cases[] = {
      {R"({"kind":"SetColumnAll","table":"notes","column":"theme","value":null})", "ok"},
      {R"({"kind":"SetColumnAll","table":"notes","column":"theme"})", "missing field `value`"},
      {R"({"kind":"UpdateCell"})", "missing field `table`"},
      {R"({"kind":"UpdateCell","table":null,"keyColumn":"id","keyValue":1,"column":"c","value":2})",
       "invalid type: null, expected a string"},
      {R"({"table":"t"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(["updatecell"])",
       "unknown variant `updatecell`, expected one of `UpdateCell`, `SetColumnAll`, `RemapValues`, `RemapJsonArray`, "
       "`RemapPrefix`, `DeleteRows`, `InsertRow`, `UpdateRow`, `UpsertRow`, `PurgeTrashedNotes`, `PatchFolio`"},
      {R"({"kind":"InsertRow","table":"t","values":{"b":1,"a":null},"note":"x"})", "ok"},
      {R"({"kind":"PurgeTrashedNotes","table":5,"x":[]})", "ok"},
      {R"(["PurgeTrashedNotes"])", "ok"},
      {R"(["PurgeTrashedNotes",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["InsertRow","t"])", "invalid length 1, expected struct variant DbPatchOp::InsertRow with 2 elements"},
      {R"(["InsertRow","t",{},5])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["InsertRow","t",{}])", "ok"},
      {R"(["UpdateCell","t","id"])", "invalid length 2, expected struct variant DbPatchOp::UpdateCell with 5 elements"},
      {R"(["UpdateRow","t","id",1,{"a":1}])", "ok"},
      {R"(["PatchFolio","f",{"name":"x"}])", "ok"},
      {R"(["UpsertRow","t",[]])", "invalid type: sequence, expected a map"},
      {R"({"kind":"RemapValues","table":"t","column":"c","map":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"(["RemapJsonArray","t","c",{"a":"b"}])", "ok"},
      {R"({"kind":"DeleteRows","table":"t","column":"c","values":{}})", "invalid type: map, expected a sequence"},
      {R"(["DeleteRows","t","c",[1,"x",null]])", "ok"},
      {R"({"kind":"RemapPrefix","table":"t","column":"c","from":"a/","op":"delete"})", "missing field `to`"},
      {R"(null)", "invalid type: null, expected internally tagged enum DbPatchOp"},
  };
  for (const auto& c : cases) EXPECT_EQ(op_outcome(c.input), c.expected) << c.input;

  // The first element reads in array form, so the list's reason comes from the null.
  auto list = json::read_value<std::vector<DbPatchOp>>(*json::parse(R"([["PurgeTrashedNotes"],null])"));
  EXPECT_EQ(list.status().message(), "invalid type: null, expected internally tagged enum DbPatchOp");
  EXPECT_EQ(json::read_value<std::vector<DbPatchOp>>(Json::object()).status().message(),
            "invalid type: map, expected a sequence");
}

// `values` stands before `kind` in this text, so the reader must not depend on meeting the tag
// first.
TEST(PatchOps, HeldValuesKeepTheirKinds) {
  auto r = read_dbpatchop(*json::parse(R"({"values":{"b":1,"a":null},"kind":"InsertRow","table":"notes"})"));
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(r.ok()) << r.status().message();
  const auto& ins = std::get<InsertRow>(*r);
  EXPECT_EQ(ins.table, "notes");
  ASSERT_EQ(ins.values.size(), 2u);
  // The text gives `b` first; the held map is in key order, and its null entry is kept as a null
  // rather than dropped.
  EXPECT_EQ(ins.values.begin()->first, "a");
  EXPECT_TRUE(ins.values.begin()->second.is_null());
  auto s = read_dbpatchop(*json::parse(R"({"kind":"SetColumnAll","table":"t","column":"c","value":-2.5})"));
  ASSERT_TRUE(s.ok());
  // The sign and the fraction must survive, so the number is compared as written text.
  EXPECT_EQ(json::dump(std::get<SetColumnAll>(*s).value), "-2.5");
}

// The action is a plain string or an object with exactly one key, whose value must be null or
// `{}`. Both forms give the same enum value. No key or two keys are refused with the same reason,
// and names are matched by exact case.
TEST(PatchOps, PrefixAction) {
  const ReadCase cases[] = {
      {R"("delete")", "ok"},
      {R"({"delete":null})", "ok"},
      {R"({"delete":{}})", "ok"},
      {R"({"delete":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"replace":null,"delete":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"("Replace")", "unknown variant `Replace`, expected `replace` or `delete`"},
  };
  for (const auto& c : cases) {
    auto r = read_remap_prefix_op(*json::parse(c.input));
    EXPECT_EQ(r.ok() ? "ok" : r.status().message(), c.expected) << c.input;
  }
  EXPECT_EQ(*read_remap_prefix_op(Json("replace")), RemapPrefixOp::kReplace);
  EXPECT_EQ(*read_remap_prefix_op(*json::parse(R"({"delete":{}})")), RemapPrefixOp::kDelete);
  // The object form of the action must also read when nested as the last element of an operation's
  // array form.
  auto p = read_dbpatchop(*json::parse(R"(["RemapPrefix","t","c","a/","b/",{"delete":null}])"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(std::get<RemapPrefix>(*p).op, RemapPrefixOp::kDelete);
}

}  // namespace
}  // namespace quillmar::records
