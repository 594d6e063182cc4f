// Key material records: the argument readers with their bounds and the reply writers.
#include "quillmar/records/key_records.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;
using testing::ReadCase;

// Only the shape is checked: two strings, whatever they contain. Key names are matched with their
// case, so `Nonce` is skipped as unknown and `nonce` is then missing. When both values are wrong
// the message names the 2 of `ciphertext`, because a parsed object is walked in sorted key order,
// not in the order written.
TEST(KeyRecords, EncryptedBlobTakesAnyTwoTexts) {
  const ReadCase cases[] = {
      {R"({"nonce":"abc","ciphertext":"zz","extra":1})", "ok"},  // not hex, odd length: decryption refuses it
      {R"(["n","c"])", "ok"},
      {R"(["n"])", "invalid length 1, expected struct EncryptedBlob with 2 elements"},
      {R"({"nonce":"n"})", "missing field `ciphertext`"},
      {R"({"Nonce":"n","ciphertext":"c"})", "missing field `nonce`"},
      {R"(null)", "invalid type: null, expected struct EncryptedBlob"},
      {R"({"nonce":1,"ciphertext":2})", "invalid type: integer `2`, expected a string"},
  };
  testing::expect_reads<EncryptedBlob>(std::begin(cases), std::end(cases));
  // A repeated key can be seen only while reading text, since a parsed object holds one value per
  // key. Column 20 is the closing quote of the second `nonce`.
  EXPECT_EQ(testing::read_text_outcome<EncryptedBlob>(R"({"nonce":"a","nonce":"b","ciphertext":"c"})"),
            "duplicate field `nonce` at line 1 column 20");
  // Elements of one list may mix the object and array forms.
  const ReadCase lists[] = {
      {R"([{"nonce":"n","ciphertext":"c"},["n","c"]])", "ok"},
      {R"([{"nonce":"n","ciphertext":"c"},"x"])", "invalid type: string \"x\", expected struct EncryptedBlob"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  testing::expect_reads<std::vector<EncryptedBlob>>(std::begin(lists), std::end(lists));
}

// The reader checks type and width only, so a `t_cost` of 0 passes. 4294967295 is the largest u32
// and 4294967296 is refused; 65536.0 is refused for being a float, although its value is whole. If
// several fields are missing, the first in field order is named: `t_cost` before `p_cost`.
TEST(KeyRecords, Argon2ParamsAreU32) {
  const ReadCase cases[] = {
      {R"({"m_cost":4294967295,"t_cost":0,"p_cost":1})", "ok"},
      {R"([65536,3,4])", "ok"},
      {R"({"m_cost":65536.0,"t_cost":3,"p_cost":4})", "invalid type: floating point `65536.0`, expected u32"},
      {R"({"m_cost":-1,"t_cost":3,"p_cost":4})", "invalid value: integer `-1`, expected u32"},
      {R"({"m_cost":4294967296,"t_cost":3,"p_cost":4})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"m_cost":"1","t_cost":3,"p_cost":4})", "invalid type: string \"1\", expected u32"},
      {R"({"m_cost":1})", "missing field `t_cost`"},
      {R"([1,2,3,4])", "invalid length 4, expected fewer elements in array"},
      {R"([1,2])", "invalid length 2, expected struct Argon2ParamsInput with 3 elements"},
  };
  testing::expect_reads<Argon2ParamsInput>(std::begin(cases), std::end(cases));
}

// All three fields may be absent from an object, but an empty array is refused: `{}` passes, `[]`
// does not and `[null]` does. `acceptLineages` may be left out but not be null, while the elements
// inside it may be null.
TEST(KeyRecords, LineageRecheckDefaultsAndForms) {
  const ReadCase cases[] = {
      {R"({})", "ok"},
      {R"([null])", "ok"},
      {R"([["n","c"],{"v":1},[null,{"v":2}]])", "ok"},
      {R"([])", "invalid length 0, expected struct KeyWrapLineageRecheck with 3 elements"},
      {R"([null,null,[],1])", "invalid length 4, expected fewer elements in array"},
      {R"([5])", "invalid type: integer `5`, expected struct EncryptedBlob"},
      {R"({"acceptLineages":null})", "invalid type: null, expected a sequence"},
      {R"({"mainWrap":"x"})", "invalid type: string \"x\", expected struct EncryptedBlob"},
  };
  testing::expect_reads<KeyWrapLineageRecheck>(std::begin(cases), std::end(cases));

  // With no keys at all, the optional fields are empty and the list has no elements.
  auto empty = json::read_value<KeyWrapLineageRecheck>(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->main_wrap || empty->main_lineage);
  EXPECT_TRUE(empty->accept_lineages.empty());
  // A null inside the list is kept as an empty slot, not dropped, so the two inputs give size 2
  // and `{"v":1}` stays at index 1. The size is asserted first because the lines after it index
  // into the list.
  auto r =
      json::read_value<KeyWrapLineageRecheck>(*json::parse(R"({"mainLineage":null,"acceptLineages":[null,{"v":1}]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->main_lineage.has_value());
  ASSERT_EQ(r->accept_lineages.size(), 2u);
  EXPECT_FALSE(r->accept_lineages[0].has_value());
  EXPECT_EQ(json::dump(*r->accept_lineages[1]), R"({"v":1})");
}

// `info` must be present but may be null, so a missing key and a null value are different things
// here. `index` is looked for first, which is why `{}` names it alone.
TEST(KeyRecords, NewestCheckNeedsIndexThenInfo) {
  const ReadCase cases[] = {
      {R"({})", "missing field `index`"},
      {R"({"index":1})", "missing field `info`"},
      {R"({"index":1,"info":null})", "ok"},
      {R"([2,{"keyWrapLineage":{}}])", "ok"},
      {R"({"index":-1,"info":{}})", "invalid value: integer `-1`, expected u32"},
  };
  testing::expect_reads<KeyWrapNewestCheck>(std::begin(cases), std::end(cases));
}

TEST(KeyRecords, RepliesMatchGolden) {
  // The three blobs differ in both members, so a writer that swapped two of the wrapped keys would
  // not match the golden text.
  const EncryptedBlob a{"000102030405060708090a0b", "aa"};
  const EncryptedBlob b{"0b0a09080706050403020100", "bb"};
  const EncryptedBlob c{"ffffffffffffffffffffffff", "cc"};
  EXPECT_EQ(json::to_text(CreatedNotebookKey{
                "00112233445566778899aabbccddeeff", {65536, 3, 4}, a, b, c, "0123456789abcdef0123456789abcdef"}),
            golden("created_notebook_key.json"));
  // Key style belongs to each record: `notebookId` here, `notebook_id` in the next one. The
  // expected texts are spelled out so that neither is changed to match the other.
  EXPECT_EQ(json::to_text(std::vector<PendingRecoveryEntry>{{"t1", "nb1", 3}}),
            R"([{"token":"t1","notebookId":"nb1","minutesAgo":3}])");
  EXPECT_EQ(json::to_text(std::vector<NotebookKeyHolders>{{"nb", {"main", "note-1"}}}),
            R"([{"notebook_id":"nb","labels":["main","note-1"]}])");
  EXPECT_EQ(json::to_text(std::vector<NotebookKeyHolders>{}), "[]");
  EXPECT_EQ(json::to_text(SupersededCheckResult{true, 2, false}), R"({"accepted":true,"index":2,"superseded":false})");
  EXPECT_EQ(json::to_text(CandidateUnlockResult{false, 0}), R"({"accepted":false,"index":0})");
  EXPECT_EQ(
      json::to_text(RegeneratedRecoveryKey{a, "tok"}),
      R"({"recovery_wrapped_key":{"nonce":"000102030405060708090a0b","ciphertext":"aa"},"recovery_display_token":"tok"})");
  EXPECT_EQ(json::to_text(ChangedPasswordWrap{a}),
            R"({"new_password_wrapped_key":{"nonce":"000102030405060708090a0b","ciphertext":"aa"}})");
  // The value form sorts its keys, so `ciphertext` comes first, while `to_text` above writes
  // `nonce` first. The two routes are not interchangeable where bytes are compared.
  EXPECT_EQ(json::dump(json::to_value(a)), R"({"ciphertext":"aa","nonce":"000102030405060708090a0b"})");
}

}  // namespace
}  // namespace quillmar::records
