/*
 * Checks the MAC that binds a notebook's password-wrapped key to the chain of older wraps it
 * replaced. The fixture registers two notebooks with different keys; a MAC is computed with one
 * notebook's registered key, stored in the info, and checked again after the info has been
 * altered. The other tests fix the exact text that the MAC covers and the rule for when one wrap
 * counts as a descendant of main's wrap.
 */
#include "quillmar/keys/lineage.h"

#include <gtest/gtest.h>

#include "quillmar/keys/key_registry.h"

namespace quillmar::keys {
namespace {

const std::string kLineageKeyA(64, 'a');
const std::string kLineageKeyB(64, 'b');

// A notebook info whose password wrap replaced two older ones.
Json info_with_lineage() {
  // A wrap is identified by its nonce: cur repeats the nonce of the wrap above, and prev repeats
  // the first ancestor. Several rows of the verification test break one of these links.
  return Json::parse(R"({
    "encryption": {"password_wrapped_key": {"nonce": "0a0b0c", "ciphertext": "deadbeef"}},
    "keyWrapLineage": {"v": 1, "password": {"cur": "0a0b0c", "prev": "01", "ancestors": ["01", "02"]}}
  })");
}

struct Lineage : ::testing::Test {
  NotebookKeyIndex index;
  MasterKeyBytesCache cache;
  NotebookKeyPins pins;
  void SetUp() override {
    ASSERT_TRUE(register_notebook_key({index, cache, pins}, "A", kLineageKeyA, "main").ok());
    ASSERT_TRUE(register_notebook_key({index, cache, pins}, "B", kLineageKeyB, "main").ok());
  }
  // The MAC is added after it is computed and is not part of its own message. EXPECT is used
  // because gtest's ASSERT macros need a function that returns void.
  Json signed_info(const std::string& notebook) {
    Json info = info_with_lineage();
    auto mac = compute_key_wrap_lineage_mac(index, notebook, info, "password");
    EXPECT_TRUE(mac.ok() && mac->has_value());
    info["keyWrapLineage"]["password"]["mac"] = **mac;
    return info;
  }
};

TEST_F(Lineage, Verification) {
  // A change that keeps the form and the links but alters covered data gives "mismatch", as when
  // the second ancestor 02 becomes 03. A change that breaks the form or a link gives
  // "unauthenticated", whatever the MAC says.
  struct Case {
    const char* name;
    // Applied after signing, so the MAC in the info is still the one for the unaltered data.
    std::function<void(Json&)> change;
    std::string verifier;  // notebook whose key checks the MAC
    std::string want;
  } cases[] = {
      {"good", [](Json&) {}, "A", "verified"},
      {"v as 1.0", [](Json& i) { i["keyWrapLineage"]["v"] = 1.0; }, "A", "verified"},
      {"tampered ciphertext", [](Json& i) { i["encryption"]["password_wrapped_key"]["ciphertext"] = "deadbeee"; }, "A",
       "mismatch"},
      {"tampered ancestor", [](Json& i) { i["keyWrapLineage"]["password"]["ancestors"][1] = "03"; }, "A", "mismatch"},
      {"wrong key", [](Json&) {}, "B", "mismatch"},
      {"upper-case mac",
       [](Json& i) {
         std::string m = i["keyWrapLineage"]["password"]["mac"];
         // toupper is undefined for negative values other than EOF, hence the cast to unsigned
         // char first.
         for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         i["keyWrapLineage"]["password"]["mac"] = m;
       },
       "A", "unauthenticated"},
      {"short mac",
       [](Json& i) {
         // Dropping the first digit leaves valid hex of the wrong length.
         std::string m = i["keyWrapLineage"]["password"]["mac"];
         i["keyWrapLineage"]["password"]["mac"] = m.substr(1);
       },
       "A", "unauthenticated"},
      {"v 2", [](Json& i) { i["keyWrapLineage"]["v"] = 2; }, "A", "unauthenticated"},
      {"v as text", [](Json& i) { i["keyWrapLineage"]["v"] = "1"; }, "A", "unauthenticated"},
      {"cur is not the wrap", [](Json& i) { i["keyWrapLineage"]["password"]["cur"] = "0a0b0d"; }, "A",
       "unauthenticated"},
      {"prev is not the first ancestor", [](Json& i) { i["keyWrapLineage"]["password"]["prev"] = "02"; }, "A",
       "unauthenticated"},
      {"ancestor equal to cur", [](Json& i) { i["keyWrapLineage"]["password"]["ancestors"][1] = "0a0b0c"; }, "A",
       "unauthenticated"},
  };
  for (const auto& c : cases) {
    Json info = signed_info("A");
    c.change(info);
    auto got = check_key_wrap_lineage_mac(index, c.verifier, info, "password");
    // A failed verification is still an ok result; the verdict carries the outcome.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(lineage_verdict_text(*got), c.want) << c.name;
  }
}

TEST_F(Lineage, MessageChainAndErrors) {
  Json info = info_with_lineage();
  // The lines are the version, the wrap's name, its nonce, its ciphertext, cur, and the ancestors
  // joined by commas. Nonce and cur are equal, so 0a0b0c appears twice.
  EXPECT_EQ(*crypto::lineage_mac_message(info, "password"), "v1\nejflviwa\n1m9p4p\nydnbsoqf\n9f7g1w\n70,02");
  // Without an ancestors list the chain falls back to prev alone, so the last line shrinks from
  // "01,02" to "01".
  info["keyWrapLineage"]["password"].erase("ancestors");
  EXPECT_EQ(*crypto::lineage_mac_message(info, "password"), "v1\nejflviwa\n1m9p4p\nydnbsoqf\n9f7g1w\n70");
  // With neither field there is no chain and so no message. Computing the MAC then succeeds with
  // an empty value and is no error.
  info["keyWrapLineage"]["password"].erase("prev");
  EXPECT_FALSE(crypto::lineage_mac_message(info, "password"));
  EXPECT_FALSE(*compute_key_wrap_lineage_mac(index, "A", info, "password"));

  Json upper = info_with_lineage();
  upper["keyWrapLineage"]["password"]["ancestors"] = {"0A", "02"};
  // prev is changed along with the ancestor, so the link still holds and only the upper-case
  // letter rules out a message. lineage_chain still returns such a chain.
  upper["keyWrapLineage"]["password"]["prev"] = "0A";
  EXPECT_FALSE(crypto::lineage_mac_message(upper, "password"));
  EXPECT_EQ(*crypto::lineage_chain(&upper["keyWrapLineage"], "password", "0a0b0c"),
            (std::vector<std::string>{"0A", "02"}));

  // An unknown wrap name and an unregistered notebook are errors, unlike a bad lineage, which gets
  // a verdict.
  EXPECT_EQ(compute_key_wrap_lineage_mac(index, "A", info, "pin").status().message(), "invalid_key_wrap_lineage_field");
  EXPECT_EQ(check_key_wrap_lineage_mac(index, "nobody", info, "password").status().message(),
            "notebook_key_unresolved");
}

TEST_F(Lineage, WrapDescendsFromMain) {
  Json newest = info_with_lineage();
  EncryptedBlob used{"0a0b0c", "deadbeef"};
  EncryptedBlob main_wrap{"02", "cafe"};
  // The newest info lists 02 among the ancestors of 0a0b0c, so the used wrap descends from main's.
  // A wrap does not descend from itself, and 09 is nowhere in the chain.
  EXPECT_TRUE(wrap_descends_from_main("password", main_wrap, nullptr, used, newest));
  EXPECT_FALSE(wrap_descends_from_main("password", used, nullptr, used, newest));
  EXPECT_FALSE(wrap_descends_from_main("password", EncryptedBlob{"09", "cafe"}, nullptr, used, newest));
  // The main wrap claims to descend from the used one: neither is newer.
  Json main_lineage = Json::parse(R"({"v": 1, "password": {"cur": "02", "prev": "0a0b0c"}})");
  // These are the wraps of the first check, which passed; only main's own lineage, naming 0a0b0c
  // as older than 02, turns the answer.
  EXPECT_FALSE(wrap_descends_from_main("password", main_wrap, &main_lineage, used, newest));
}

}  // namespace
}  // namespace quillmar::keys
