// Blobs, hex, key derivation, recovery display and lineage MAC.
#include <gtest/gtest.h>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/held_events_aad.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/crypto/lineage_mac.h"
#include "quillmar/crypto/recovery_key.h"

namespace quillmar::crypto {
namespace {

// 32 bytes is the length the blob functions demand; tests that need a bad or different key build
// their own.
const Bytes kKey(32, 0x11);

bool same(const EncryptedBlob& a, const EncryptedBlob& b) { return a.nonce == b.nonce && a.ciphertext == b.ciphertext; }

TEST(EncryptedBlob, RoundTripsAndDrawsFreshNonces) {
  // Plaintext and key are the same in both calls, so only a fresh nonce can make the ciphertexts
  // differ.
  auto a = encrypt_blob(as_bytes("secret"), kKey);
  auto b = encrypt_blob(as_bytes("secret"), kKey);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->nonce.size(), 24u);
  // The ciphertext holds 6 plain bytes and the 16-byte tag, written as two hex digits each: 44
  // characters.
  EXPECT_EQ(a->ciphertext.size(), 2u * (6 + 16));
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  auto plain = decrypt_blob(*a, kKey);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(as_text(plain->view()), "secret");

  auto empty = encrypt_blob({}, kKey);
  ASSERT_TRUE(empty.ok());
  // An empty plaintext still carries its tag, 16 bytes or 32 hex digits.
  EXPECT_EQ(empty->ciphertext.size(), 32u);
  EXPECT_EQ(decrypt_blob(*empty, kKey)->size(), 0u);
}

TEST(EncryptedBlob, DecryptChecksInOrder) {
  auto blob = *encrypt_blob(as_bytes("x"), kKey);
  const std::string kAuth = "復号化に失敗しました（キーまたはデータが不正）";
  struct Case {
    EncryptedBlob blob;
    std::size_t key_len;
    std::string error;
  };
  // The first row is wrong in its key and in both hex strings, yet reports the key, so the key
  // length is checked first. Twenty hex digits decode to a 10-byte nonce. The last row swaps the
  // first ciphertext digit for "1" if it is "0" and for "0" otherwise, so the data differs
  // whatever the random nonce produced.
  const Case cases[] = {
      {{"zz", "zz"}, 31, "key must be 32 bytes, got 31"},
      {{"abc", blob.ciphertext}, 32, "hex decode error"},
      {{"00112233445566778899", blob.ciphertext}, 32, "nonce must be 12 bytes, got 10"},
      {{blob.nonce, "0g"}, 32, "hex decode error"},
      {{blob.nonce, "00112233"}, 32, kAuth},  // shorter than the tag
      {{blob.nonce, std::string(blob.ciphertext).replace(0, 1, blob.ciphertext[0] == '0' ? "1" : "0")}, 32, kAuth},
  };
  for (const Case& c : cases) {
    // At 32 bytes this equals kKey, so the rows after the first fail because of their blob and not
    // their key.
    Bytes key(c.key_len, 0x11);
    auto r = decrypt_blob(c.blob, key);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.status().message(), c.error);
  }
  Bytes other(32, 0x22);
  // A wrong key gives the same message as altered data; the caller cannot tell them apart.
  EXPECT_EQ(decrypt_blob(blob, other).status().message(), kAuth);
  EXPECT_EQ(encrypt_blob(as_bytes("x"), Bytes(16)).status().message(), "key must be 32 bytes, got 16");
}

TEST(EncryptedBlob, UpperCaseHexAndAadBinding) {
  auto blob = *encrypt_blob(as_bytes("abc"), kKey);
  EncryptedBlob upper = blob;
  for (char& c : upper.nonce) c = static_cast<char>(std::toupper(c));
  for (char& c : upper.ciphertext) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(decrypt_blob(upper, kKey).ok());

  auto with_aad = *encrypt_blob_with_aad(as_bytes("abc"), kKey, as_bytes("held"));
  // Data sealed with associated data opens only with the same associated data; leaving it out
  // fails just as a different value does.
  EXPECT_FALSE(decrypt_blob(with_aad, kKey).ok());
  EXPECT_FALSE(decrypt_blob_with_aad(with_aad, kKey, as_bytes("other")).ok());
  EXPECT_TRUE(decrypt_blob_with_aad(with_aad, kKey, as_bytes("held")).ok());
}

TEST(HeldEventsAad, LabelWithItsNulThenTheId) {
  // The label is 30 characters and its NUL makes 31. The length has to be given, because a string
  // built from the bare literal would stop before the NUL.
  const std::string label("quillmar-winfsp-held-events-v2\0", 31);
  EXPECT_EQ(as_text(held_events_aad("nb-1")), label + "nb-1");
  EXPECT_EQ(as_text(held_events_aad("")), label);
  // Ids that differ only after a shared prefix give different data.
  EXPECT_NE(held_events_aad("nb"), held_events_aad("nb-1"));
}

TEST(EncryptedBlob, JsonForms) {
  EncryptedBlob blob{"aa", "bb"};
  std::string out;
  write_encrypted_blob_json(out, blob);
  // The text writer puts the nonce first, while the value form below dumps its members in
  // alphabetical order.
  EXPECT_EQ(out, R"({"nonce":"aa","ciphertext":"bb"})");
  EXPECT_EQ(json::dump(encrypted_blob_to_value(blob)), R"({"ciphertext":"bb","nonce":"aa"})");
  EXPECT_TRUE(same(*parse_encrypted_blob_json(R"({"ciphertext":"bb","nonce":"aa"})"), blob));
  // The parser also takes a two-element array, nonce first. It does not check nonce or tag
  // lengths, since "aa" and "bb" pass here; decrypt_blob does that.
  EXPECT_TRUE(same(*parse_encrypted_blob_json(R"(["aa","bb"])"), blob));
  EXPECT_FALSE(parse_encrypted_blob_json(R"({"nonce":"aa"})").ok());
  EXPECT_FALSE(parse_encrypted_blob_json(R"({"nonce":1,"ciphertext":"bb"})").ok());
  EXPECT_FALSE(parse_encrypted_blob_json("{").ok());
}

TEST(Hex, DecodersAndErrors) {
  EXPECT_EQ(encode_hex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*decode_hex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_TRUE(decode_hex("")->empty());
  EXPECT_EQ(decode_hex("abc").status().message(), "hex decode error");
  EXPECT_EQ(decode_hex("zz").status().message(), "hex decode error");

  // decode_hex has one message for both failures; this decoder tells them apart and locates the
  // bad character.
  HexDecoded odd = decode_hex_zeroizing("abc");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error.kind, HexDecodeError::Kind::kOddLength);
  HexDecoded bad = decode_hex_zeroizing("00x1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error.kind, HexDecodeError::Kind::kInvalidCharacter);
  EXPECT_EQ(bad.error.character, 'x');
  // The position counts characters of the text, not decoded bytes: "x" is at index 2, the high
  // digit of the second byte.
  EXPECT_EQ(bad.error.position, 2u);
  // The first bad character is reported whether it is the high or the low digit of its byte,
  // and bytes above 0x7f are no digits.
  for (auto [text, at] : {std::pair<std::string, std::size_t>{"001x", 3},
                          {"0\xff"
                           "00",
                           1},
                          {"\x80"
                           "0",
                           0}}) {
    HexDecoded r = decode_hex_zeroizing(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error.position, at) << text;
    EXPECT_EQ(r.error.character, text[at]);
  }
  // The hex error is replaced by a message of the master key's own.
  EXPECT_EQ(decode_master_key_hex("0g").status().message(), "invalid_master_key_format");
  EXPECT_EQ(decode_master_key_hex(std::string(64, 'a'))->size(), 32u);
}

TEST(Argon2, ParameterChecksComeFirstInOrder) {
  const Bytes salt(16, 1);
  struct Case {
    Argon2ParamsInput params;
    std::string error;
  };
  // The salt is valid for these rows, so only the parameters can fail. Memory must be at least 8
  // per lane: 7 is too small for one lane, and 16 is too small for four, which need 32. With zero
  // lanes the memory passes and the thread count is reported.
  const Case cases[] = {
      {{7, 1, 1}, "argon2 params error: memory cost is too small"},
      {{16, 1, 4}, "argon2 params error: memory cost is too small"},  // below 8 x lanes
      {{8, 0, 1}, "argon2 params error: time cost is too small"},
      {{8, 1, 0}, "argon2 params error: not enough threads"},
      // 8 x 2^24 wraps to 0 in 32 bits, so the memory test passes and the lane test speaks.
      {{1u << 31, 1, 1u << 24}, "argon2 params error: too many threads"},
  };
  for (const Case& c : cases) EXPECT_EQ(argon2id_derive_key({}, salt, c.params).status().message(), c.error);
  // These parameters are the smallest that pass, so the 4-byte salt is what gets reported.
  EXPECT_EQ(argon2id_derive_key({}, Bytes(4, 1), {8, 1, 1}).status().message(), "argon2 hash error: salt is too short");
}

TEST(Argon2, DeterministicAndEmptyPasswordAllowed) {
  const Argon2ParamsInput pin{8192, 3, 1};
  auto a = argon2id_derive_key(as_bytes("1234"), Bytes(16, 7), pin);
  auto b = argon2id_derive_key(as_bytes("1234"), Bytes(16, 7), pin);
  // An empty password is accepted and derives a key of its own, unlike the one for "1234".
  auto empty = argon2id_derive_key({}, Bytes(16, 7), pin);
  ASSERT_TRUE(a.ok() && b.ok() && empty.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(constant_time_equal(*a, *b));
  EXPECT_FALSE(constant_time_equal(*a, *empty));
  std::string params;
  write_argon2_params_json(params, {65536, 3, 4});
  EXPECT_EQ(params, R"({"m_cost":65536,"t_cost":3,"p_cost":4})");
}

TEST(FileKey, Rfc5869DerivationWithTheFileLabel) {
  // Both arguments are 16 bytes here; the message is about the master key, which must be 32.
  EXPECT_EQ(derive_file_key(Bytes(16), Bytes(16)).status().message(), "master_key must be 32 bytes, got 16");
  auto k1 = derive_file_key(kKey, Bytes(16, 1));
  auto k2 = derive_file_key(kKey, Bytes(16, 2));
  ASSERT_TRUE(k1.ok() && k2.ok());
  // The same master key with two salts must give two file keys.
  EXPECT_FALSE(constant_time_equal(*k1, *k2));
  // RFC 5869 test case 1 checks the HKDF itself.
  Bytes ikm(22, 0x0b);
  Bytes salt;
  for (int i = 0; i <= 0x0c; ++i) salt.push_back(static_cast<std::uint8_t>(i));
  Bytes info;
  for (int i = 0xf0; i <= 0xf9; ++i) info.push_back(static_cast<std::uint8_t>(i));
  // The RFC's output is 42 bytes long; HKDF output is a prefix of any longer one, so the 32 bytes
  // produced here match its beginning.
  EXPECT_EQ(encode_hex(*hkdf_sha256(ikm, salt, info)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(KeyDerivation, HmacSha256KnownAnswers) {
  struct Case {
    Bytes key;
    std::string message;
    const char* mac;
  };
  const Case cases[] = {
      // RFC 4231 test case 1.
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // An empty key and an empty message are valid inputs, not failures.
      {Bytes(), "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    auto mac = hmac_sha256(c.key, as_bytes(c.message));
    ASSERT_TRUE(mac.ok()) << mac.status().message();
    EXPECT_EQ(encode_hex(*mac), c.mac) << c.message;
  }
}

TEST(KeyDerivation, Sha256InPiecesAndStartingOver) {
  struct Case {
    std::vector<std::string> pieces;
    const char* digest;  // FIPS 180-2 examples and the empty message
  };
  // With no pieces, finish() is called without any update and must give the digest of the empty
  // message. The empty piece in the second row must change nothing. The third message is 56 bytes,
  // split 30 and 26; with the padding byte and the 8-byte length it no longer fits one 64-byte
  // block, so a second block is hashed.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhi", "jkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  Sha256 hasher;  // one hasher for every case: finish() must start over
  for (const Case& c : cases) {
    std::string whole;
    for (const auto& p : c.pieces) {
      hasher.update(p);
      whole += p;
    }
    EXPECT_EQ(encode_hex(hasher.finish()), c.digest) << whole;
    // The one-shot function must agree with the piecewise hasher on the joined text.
    EXPECT_EQ(encode_hex(sha256(as_bytes(whole))), c.digest) << whole;
  }
}

TEST(RecoveryKey, DisplayAndTolerantParse) {
  const std::string zeros(as_text(format_recovery_key_display(Bytes(32, 0))));
  EXPECT_EQ(zeros, "00000000-00000000-00000000-00000000-00000000-00000000-00000000-00000000");
  Bytes key;
  // Bytes a0 to bf put letters in the digits, so the lower-case variant really differs from the
  // display.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(0xa0 + i));
  const std::string display(as_text(format_recovery_key_display(key)));
  // 64 digits in eight groups of eight, with seven hyphens between them, make 71 characters.
  EXPECT_EQ(display.size(), 71u);
  EXPECT_EQ(display.substr(0, 9), "A0A1A2A3-");
  std::string lower = display, spaced = display, bare;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  for (char c : display)
    if (c != '-') bare += c;
  // Hyphens and spaces are ignored wherever they stand, even at the ends, and letter case does not
  // matter.
  for (const std::string& text : {display, lower, spaced, bare, " -" + bare + "--"}) {
    auto parsed = parse_recovery_key_display(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_TRUE(constant_time_equal(*parsed, key));
  }
  // A tab is not among the ignored characters, removing one digit leaves 63, and the third text
  // starts with a full-width "A", which is not a hex digit.
  for (const std::string& text : {display.substr(0, 9) + "\t" + display.substr(9), bare.substr(1),
                                  std::string("\xef\xbc\xa1") + bare.substr(1)}) {
    EXPECT_EQ(parse_recovery_key_display(text).status().message(), "hex decode error");
  }
}

// A consistent baseline: cur equals the nonce of the wrapped key and prev equals the first
// ancestor. It carries no mac, and each test alters its own copy.
Json lineage_document() {
  return Json::parse(R"({
    "encryption": {"password_wrapped_key": {"nonce": "aa11", "ciphertext": "bb22"}},
    "keyWrapLineage": {"v": 1, "password": {"cur": "aa11", "ancestors": ["cc33", "dd44"], "prev": "cc33"}}
  })");
}

TEST(LineageMac, MessageRules) {
  Json doc = lineage_document();
  // The parts are joined by newlines and the ancestors by commas. "aa11" appears twice, once for
  // the wrapped key's nonce and once for cur.
  EXPECT_EQ(*lineage_mac_message(doc, "password"), "v1\npglseput\ntj48\nff61\ndj24\nqr59,dd44");
  // The document has no entry for this slot, so there is no message to authenticate.
  EXPECT_FALSE(lineage_mac_message(doc, "recovery"));
  EXPECT_FALSE(lineage_mac_message(doc, "pin"));
  // Each call changes one value in a new document, so the cases do not add up.
  auto mutate = [&](const char* pointer, Json value) {
    Json d = lineage_document();
    d[Json::json_pointer(pointer)] = std::move(value);
    return lineage_mac_message(d, "password");
  };
  // The version is compared as a number: 1.0 passes, while the string "1" does not.
  EXPECT_TRUE(mutate("/keyWrapLineage/v", 1.0));
  EXPECT_FALSE(mutate("/keyWrapLineage/v", 2));
  EXPECT_FALSE(mutate("/keyWrapLineage/v", "1"));
  // cur no longer equals the nonce of the wrapped key, so the lineage does not describe that key.
  EXPECT_FALSE(mutate("/keyWrapLineage/password/cur", "aa12"));
  // "dd44" is an ancestor, but prev must be the first one in the list.
  EXPECT_FALSE(mutate("/keyWrapLineage/password/prev", "dd44"));
  EXPECT_FALSE(mutate("/keyWrapLineage/password/ancestors", Json::array({"aa11"})));
  EXPECT_FALSE(mutate("/keyWrapLineage/password/ancestors", Json::array({"CC33"})));
  // Only lower-case hex is accepted here, although decrypt_blob takes both cases.
  EXPECT_FALSE(mutate("/encryption/password_wrapped_key/ciphertext", "BB22"));
  Json only_prev = lineage_document();
  only_prev["keyWrapLineage"]["password"].erase("ancestors");
  // Without an ancestors list, prev stands in as the single ancestor.
  EXPECT_EQ(*lineage_mac_message(only_prev, "password"), "v1\npglseput\ntj48\nff61\ndj24\nqr59");
  only_prev["keyWrapLineage"]["password"]["prev"] = "";
  // An empty prev and no list leave no ancestor, and so no message.
  EXPECT_FALSE(lineage_mac_message(only_prev, "password"));
}

TEST(LineageMac, VerifyOutcomes) {
  // A key of the wrong length is an error status, not a verdict.
  EXPECT_EQ(verify_lineage_mac(lineage_document(), "password", Bytes(31)).status().message(),
            "invalid_master_key_length");
  Json doc = lineage_document();
  // A lineage without a mac is unauthenticated, which is kept apart from a mac that does not
  // match.
  EXPECT_EQ(*verify_lineage_mac(doc, "password", kKey), LineageMacVerdict::kUnauthenticated);
  // The MAC is made with a key derived from the master key, not with the master key itself.
  auto mac_key = *derive_lineage_mac_key(kKey);
  // The message does not include the mac member, so storing the mac in the document afterwards
  // leaves the message unchanged.
  const std::string message = *lineage_mac_message(doc, "password");
  auto mac = *hmac_sha256(mac_key, as_bytes(message));
  doc["keyWrapLineage"]["password"]["mac"] = encode_hex(mac);
  EXPECT_EQ(*verify_lineage_mac(doc, "password", kKey), LineageMacVerdict::kVerified);
  EXPECT_EQ(*verify_lineage_mac(doc, "password", Bytes(32, 0x12)), LineageMacVerdict::kMismatch);
  std::string upper = encode_hex(mac);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  doc["keyWrapLineage"]["password"]["mac"] = upper;
  // An upper-case mac is not in the accepted form, so it counts as unauthenticated and not as a
  // mismatch, though it spells the same bytes.
  EXPECT_EQ(*verify_lineage_mac(doc, "password", kKey), LineageMacVerdict::kUnauthenticated);
}

}  // namespace
}  // namespace quillmar::crypto
