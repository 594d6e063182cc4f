/*
 * Exercises notebook key handling from creation through unlocking, password change, recovery-key
 * reissue and the choice between several wrapped keys. The tests compare the master key that comes
 * back, as hex text, with the one first made, so a wrap that opens to the wrong key fails too.
 * Tests that need an existing notebook share one read-only fixture, while the key index, byte
 * cache, pins and pending displays are built fresh inside a test, so registrations don't leak
 * between tests. Within a test the order matters: a key has to be registered before a reissue, a
 * lineage MAC or a match against the index can work.
 */
#include "quillmar/keys/unlock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quillmar/keys/candidates.h"
#include "quillmar/keys/lineage.h"
#include "quillmar/keys/pending_recovery.h"

namespace quillmar::keys {
namespace {

// One notebook's key material, made once: Argon2id at the notebook cost is the slow part.
struct Notebook {
  NotebookKeyMaterial material;
  // The master key as lower-case hex, two digits per byte, which is the form the unwrap functions
  // are compared against.
  std::string master_hex;
  // The recovery key as shown to the user, dashes included; tests derive their altered spellings
  // from it.
  std::string display;
};

// Builds the fixture on first use and hands out the same object afterwards, because a
// function-local static is initialised once. It is const, so a test that needs a variation has to
// copy the parts it changes. The password "correct horse" is fixed here and repeated in the tests
// that unlock this notebook.
const Notebook& notebook_a() {
  static Notebook nb = [] {
    auto m = create_notebook_key_material(SecretBytes::from_text("correct horse"));
    // An ASSERT macro can't be used here, since it returns void and this lambda returns a
    // Notebook; aborting stops the run before an empty result is read.
    if (!m.ok()) std::abort();
    Notebook out{std::move(m).value(), "", ""};
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < out.material.master_key.size(); ++i) {
      // High four bits first, then the low four: byte 0x3f gives "3" and then "f".
      out.master_hex += kHex[out.material.master_key.data()[i] >> 4];
      out.master_hex += kHex[out.material.master_key.data()[i] & 0xF];
    }
    out.display = std::string(crypto::as_text(out.material.recovery_display));
    return out;
  }();
  return nb;
}

// Works on its own copy, so the caller's display text stays intact. A 71-character display becomes
// 64 hex digits.
std::string without_dashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}
std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs password and recovery unlocks through one table and pins the exact message for every
// refusal. The messages separate a wrong secret, badly formed input and a record that fails
// verification, so changing a text or the order of the checks shows up here.
TEST(UnlockOutcomes, Table) {
  const Notebook& a = notebook_a();
  const auto& m = a.material;
  // A second notebook's verify blob: authentic, but under another master key.
  EncryptedBlob foreign_verify{m.verify_blob.nonce, std::string(m.verify_blob.ciphertext.size(), 'a')};

  struct Case {
    const char* name;
    bool by_password;
    std::string secret;  // password or recovery display
    std::string salt_hex;
    EncryptedBlob verify;
    std::string want_error;  // empty: unlocks to the master key
  };
  const std::string ok_salt = m.salt_hex;
  // 62 hex digits are 31 bytes: valid hex, one byte short, so the length check has to answer and
  // not the format check.
  std::string display31 = without_dashes(a.display).substr(0, 62);
  // "odd salt" drops one of 32 digits, leaving 31, which can't form whole bytes. "damaged record"
  // uses the right password, so the wrapped key opens and the failure comes from the verify blob,
  // whose ciphertext is replaced by letters of the same length. The spaced recovery key puts a
  // space in place of the character at index 35. A space is tolerated but a tab is a format error,
  // and " - " strips down to zero bytes, so it reports the length.
  Case cases[] = {
      {"right password", true, "correct horse", ok_salt, m.verify_blob, ""},
      {"wrong password", true, "wrong horse", ok_salt, m.verify_blob, "パスワードが正しくありません"},
      {"odd salt", true, "correct horse", ok_salt.substr(1), m.verify_blob, "hex decode error"},
      {"damaged record", true, "correct horse", ok_salt, foreign_verify,
       "検証に失敗しました。データが破損している可能性があります"},
      {"right recovery key", false, a.display, "", m.verify_blob, ""},
      {"recovery key lower case, spaced", false, lower(a.display.substr(0, 35)) + " " + a.display.substr(36), "",
       m.verify_blob, ""},
      {"recovery key without dashes", false, without_dashes(a.display), "", m.verify_blob, ""},
      {"malformed recovery text", false, "XYZ-1234", "", m.verify_blob, "リカバリーキーの形式が正しくありません"},
      {"tab in recovery text", false, a.display.substr(0, 8) + "\t" + a.display.substr(9), "", m.verify_blob,
       "リカバリーキーの形式が正しくありません"},
      {"31-byte recovery key", false, display31, "", m.verify_blob, "リカバリーキーは32バイトである必要があります"},
      {"empty recovery text", false, " - ", "", m.verify_blob, "リカバリーキーは32バイトである必要があります"},
      {"wrong recovery key", false, std::string(64, '0'), "", m.verify_blob, "リカバリーキーが正しくありません"},
  };
  for (const auto& c : cases) {
    SecretBytes secret = SecretBytes::from_text(c.secret);
    auto got = c.by_password ? unwrap_master_key_by_password(c.salt_hex, secret, m.password_wrapped_key, c.verify,
                                                             m.argon2_params)
                             : unwrap_master_key_by_recovery_key(secret, m.recovery_wrapped_key, c.verify);
    if (c.want_error.empty()) {
      // ASSERT leaves the whole test on failure, so the value below is not read from a failed
      // result; the case name tells which row stopped it.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(std::string(crypto::as_text(*got)), a.master_hex) << c.name;
    } else {
      EXPECT_EQ(got.status().message(), c.want_error) << c.name;
    }
  }
}

// Checks the limits on stored Argon2 costs from both sides. Besides the separate ranges, the rows
// show that memory and passes are limited together: 65536 with 12 passes and 131072 with 6 both
// multiply to 786432 and are accepted, while 13 and 7 passes are refused.
TEST(UnlockOutcomes, BadArgon2ParametersAtEachBound) {
  struct Case {
    Argon2Params p;
    bool ok;
  } cases[] = {
      {{65536, 3, 4}, true},   {{65535, 3, 1}, false}, {{0, 3, 1}, false},     {{131072, 6, 1}, true},
      {{131073, 3, 1}, false}, {{65536, 2, 1}, false}, {{65536, 12, 1}, true}, {{65536, 13, 1}, false},
      {{131072, 7, 1}, false}, {{65536, 3, 0}, false}, {{65536, 3, 1}, true},  {{65536, 3, 5}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_argon2_params(c.p).ok(), c.ok) << c.p.m_cost << "/" << c.p.t_cost << "/" << c.p.p_cost;
    if (!c.ok) {
      EXPECT_EQ(check_argon2_params(c.p).message(), "notebook_kdf_params_out_of_range");
    }
  }
}

// Pins the length limits of notebook ids and candidate lists at the last accepted and first
// refused value.
TEST(UnlockOutcomes, NotebookIdAndCandidateGuards) {
  std::string three_byte;
  // 256 characters of three bytes make 768 bytes, yet the id is accepted, so the limit of 256
  // counts characters and not bytes.
  for (int i = 0; i < 256; ++i) three_byte += "\xe3\x81\x82";
  EXPECT_EQ(check_notebook_id("").message(), "invalid_notebook_id");
  EXPECT_TRUE(check_notebook_id(std::string(256, 'x')).ok());
  EXPECT_TRUE(check_notebook_id(three_byte).ok());
  EXPECT_EQ(check_notebook_id(std::string(257, 'x')).message(), "invalid_notebook_id");
  EXPECT_TRUE(check_candidate_count(18).ok());
  EXPECT_EQ(check_candidate_count(19).message(), "key_wrap_candidates_limit");
}

// Follows a new notebook from creation to registration and collection of its recovery display,
// then tries to register the same id again.
TEST(KeyMaterial, CreateRegisterAndRefuseTwice) {
  NotebookKeyIndex index;
  MasterKeyBytesCache cache;
  NotebookKeyPins pins;
  PendingRecoveryDisplay pending;
  auto material = create_notebook_key_material(SecretBytes::from_text("pw"));
  ASSERT_TRUE(material.ok());
  // 32 hex digits stand for a 16-byte salt.
  EXPECT_EQ(material->salt_hex.size(), 32u);
  // 64 hex digits for 32 bytes plus seven dashes give 71.
  EXPECT_EQ(std::string(crypto::as_text(material->recovery_display)).size(), 71u);
  // Copied out now because the material is moved into the registration below.
  std::string display = std::string(crypto::as_text(material->recovery_display));
  auto created =
      register_created_notebook_key({index, cache, pins}, pending, "nb", std::move(material).value(), "main");
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(created->recovery_display_token.size(), 32u);
  EXPECT_TRUE(notebook_key_registered(index, "nb"));
  // The display waits for the window that asked, and only once.
  EXPECT_EQ(take_pending_recovery(pending, created->recovery_display_token, "nb", "note-1").status().message(),
            "pending_recovery_window_mismatch");
  // Succeeds after the refusal above, which shows that asking from the wrong window doesn't use up
  // the display.
  auto taken = take_pending_recovery(pending, created->recovery_display_token, "nb", "main");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(std::string(crypto::as_text(*taken)), display);
  // The recovery key unlocks the same master key that was registered.
  auto hex = unwrap_master_key_by_recovery_key(SecretBytes::from_text(display), created->recovery_wrapped_key,
                                               created->verify_blob);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(std::string(crypto::as_text(*hex)),
            std::string(crypto::as_text(**notebook_key_hex(index, std::string("nb")))));

  // Same password but newly made material; the refusal depends on the id "nb" being registered
  // already. The first display has been taken by now, so the empty list further down can only
  // speak for this second attempt.
  auto again = create_notebook_key_material(SecretBytes::from_text("pw"));
  ASSERT_TRUE(again.ok());
  auto refused = register_created_notebook_key({index, cache, pins}, pending, "nb", std::move(again).value(), "main");
  EXPECT_EQ(refused.status().message(), "notebook_key_already_registered");
  EXPECT_TRUE(list_pending_recovery(pending, "main")->empty());  // the attempt's display was withdrawn
}

// Shows that changing the password or reissuing the recovery key replaces a wrap and leaves the
// master key alone. That is why the original verify blob still fits both new wraps.
TEST(KeyMaterial, PasswordChangeAndRecoveryReissue) {
  const Notebook& a = notebook_a();
  const auto& m = a.material;
  auto rewrapped = rewrap_password_key(m.salt_hex, SecretBytes::from_text("wrong"), SecretBytes::from_text("new pw"),
                                       m.argon2_params, m.password_wrapped_key, m.verify_blob);
  EXPECT_EQ(rewrapped.status().message(), "現在のパスワードが正しくありません");
  rewrapped = rewrap_password_key(m.salt_hex, SecretBytes::from_text("correct horse"), SecretBytes::from_text("new pw"),
                                  m.argon2_params, m.password_wrapped_key, m.verify_blob);
  ASSERT_TRUE(rewrapped.ok());
  // The new wrap is opened with the old salt and cost parameters, so a password change must keep
  // deriving from those.
  auto hex = unwrap_master_key_by_password(m.salt_hex, SecretBytes::from_text("new pw"), *rewrapped, m.verify_blob,
                                           m.argon2_params);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(std::string(crypto::as_text(*hex)), a.master_hex);

  NotebookKeyIndex index;
  MasterKeyBytesCache cache;
  NotebookKeyPins pins;
  PendingRecoveryDisplay pending;
  // Reissue needs the master key in the index: the same check is refused before the registration
  // below and passes after it.
  EXPECT_EQ(check_recovery_reissue(index, pending, "nb", "main").message(), "notebook_key_unresolved");
  ASSERT_TRUE(register_notebook_key({index, cache, pins}, "nb", a.master_hex, "main").ok());
  ASSERT_TRUE(check_recovery_reissue(index, pending, "nb", "main").ok());
  // This variant takes no verify blob and yields an optional; an empty one is how a wrong password
  // reaches the reissue, as the next call imitates.
  auto unwrapped = unwrap_master_key_with_password(SecretBytes::from_text("correct horse"), m.salt_hex, m.argon2_params,
                                                   m.password_wrapped_key);
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(reissue_recovery_key(index, pending, "nb", "main", std::nullopt).status().message(),
            "recovery_reissue_password_wrong");
  auto reissued = reissue_recovery_key(index, pending, "nb", "main", unwrapped);
  ASSERT_TRUE(reissued.ok());
  auto display = take_pending_recovery(pending, reissued->recovery_display_token, "nb", "main");
  ASSERT_TRUE(display.ok());
  // Pairs the new display with the new wrap; the wrap from the notebook's creation belongs to the
  // earlier display.
  auto by_new = unwrap_master_key_by_recovery_key(*display, reissued->recovery_wrapped_key, m.verify_blob);
  ASSERT_TRUE(by_new.ok());
  EXPECT_EQ(std::string(crypto::as_text(*by_new)), a.master_hex);
}

// Covers the two candidate lists: a wrap in the accept list may register the key, while one in the
// check-only list merely reports that the password fits it.
TEST(CandidateUnlock, AcceptWinsCheckOnlyTellsAndLineageFilters) {
  const Notebook& a = notebook_a();
  const auto& m = a.material;
  EncryptedBlob other = m.recovery_wrapped_key;  // does not open under the password key
  std::vector<EncryptedBlob> accept{other, m.password_wrapped_key};
  records::KeyWrapLineageRecheck recheck;
  recheck.main_wrap = m.password_wrapped_key;
  auto accepted = filter_accept_candidates_by_lineage("password", accept, recheck);
  ASSERT_EQ(accepted.size(), 1u);  // only the main wrap itself passes without lineages
  // The surviving entry sits at position 0 of the filtered list but keeps its place in the
  // original one, 1, and the unlock result reports that original place.
  EXPECT_EQ(accepted[0].accept_index, 1u);
  EXPECT_TRUE(filter_accept_candidates_by_lineage("password", accept, std::nullopt).empty());

  NotebookKeyIndex index;
  MasterKeyBytesCache cache;
  NotebookKeyPins pins;
  // The matching wrap is in both lists at index 1, so the index can't tell them apart; the
  // accepted flag shows that the accept list won.
  auto outcome = unwrap_candidates_by_password(m.salt_hex, SecretBytes::from_text("correct horse"), m.argon2_params,
                                               m.verify_blob, accepted, {other, m.password_wrapped_key});
  ASSERT_TRUE(outcome.ok());
  auto result = finish_candidate_unlock({index, cache, pins}, "nb", "main", accepted, std::move(outcome).value(),
                                        "パスワードが正しくありません");
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_TRUE(result->accepted);
  EXPECT_EQ(result->index, 1u);
  EXPECT_EQ(std::string(crypto::as_text(**notebook_key_hex(index, std::string("nb")))), a.master_hex);

  // Only a check-only wrap opens: the password is an old one, nothing is registered.
  auto old_only = unwrap_candidates_by_password(m.salt_hex, SecretBytes::from_text("correct horse"), m.argon2_params,
                                                m.verify_blob, {}, {other, m.password_wrapped_key});
  ASSERT_TRUE(old_only.ok());
  auto told = finish_candidate_unlock({index, cache, pins}, "nb2", "main", {}, std::move(old_only).value(),
                                      "パスワードが正しくありません");
  ASSERT_TRUE(told.ok());
  EXPECT_FALSE(told->accepted);
  EXPECT_EQ(told->index, 1u);
  EXPECT_FALSE(notebook_key_registered(index, "nb2"));

  auto results = unwrap_password_candidates(m.salt_hex, SecretBytes::from_text("correct horse"), m.argon2_params,
                                            {other, m.password_wrapped_key});
  // Relies on "nb" having been registered by the unlock above, as the opened candidates are
  // compared with the key held there.
  auto match = match_registered_candidate(index, "nb", results);
  ASSERT_TRUE(match.ok());
  EXPECT_EQ(*match, std::optional<std::size_t>(1));
}

// Uses the old password after a password change, with both wraps on offer. It opens only the older
// wrap at index 1, and the outcome turns on whether the newest record proves, by its lineage MAC,
// that it replaced that wrap.
TEST(SupersededCheck, OldPasswordOpensAReplacedWrap) {
  const Notebook& a = notebook_a();
  const auto& m = a.material;
  const EncryptedBlob& old_wrap = m.password_wrapped_key;
  auto newest_wrap = rewrap_password_key(m.salt_hex, SecretBytes::from_text("correct horse"),
                                         SecretBytes::from_text("new pw"), m.argon2_params, old_wrap, m.verify_blob);
  ASSERT_TRUE(newest_wrap.ok());
  Json info = Json::object();
  info["encryption"]["password_wrapped_key"] = {{"nonce", newest_wrap->nonce}, {"ciphertext", newest_wrap->ciphertext}};
  info["keyWrapLineage"] = {{"v", 1}, {"password", {{"cur", newest_wrap->nonce}, {"prev", old_wrap.nonce}}}};
  {
    // The MAC is computed through a registered master key, so a throwaway index holds it here; the
    // scope keeps that registration away from the indexes under test.
    NotebookKeyIndex signer;
    MasterKeyBytesCache c;
    NotebookKeyPins p;
    ASSERT_TRUE(register_notebook_key({signer, c, p}, "nb", a.master_hex, "main").ok());
    // Must run after cur and prev are filled in and before the mac field is added to the record.
    auto mac = compute_key_wrap_lineage_mac(signer, "nb", info, "password");
    ASSERT_TRUE(mac.ok() && mac->has_value());
    info["keyWrapLineage"]["password"]["mac"] = **mac;
  }
  std::vector<EncryptedBlob> accept{*newest_wrap, old_wrap};
  records::KeyWrapLineageRecheck recheck;
  recheck.main_wrap = old_wrap;
  // Runs parallel to the accept list: the newest wrap has a lineage, the old one has none.
  recheck.accept_lineages = {info["keyWrapLineage"], std::nullopt};
  // Derived once outside the loop, since the cases differ only in lineage and permission and the
  // derivation is slow.
  auto kek = derive_password_kek(m.salt_hex, SecretBytes::from_text("correct horse"), m.argon2_params);
  ASSERT_TRUE(kek.ok());

  struct Case {
    const char* name;
    bool tamper_mac;
    // Whether the caller permits unlocking through a wrap known to be replaced.
    bool allow;
    bool accepted, superseded;
  } cases[] = {
      {"verified lineage, not allowed", false, false, false, true},
      {"verified lineage, allowed", false, true, true, true},
      {"unverified lineage", true, false, true, false},
  };
  for (const auto& c : cases) {
    // A fresh index per case, or the key registered by the allowed case would still be there for
    // the next one.
    NotebookKeyIndex index;
    MasterKeyBytesCache cache;
    NotebookKeyPins pins;
    records::KeyWrapNewestCheck newest{0, info};
    if (c.tamper_mac) newest.info["keyWrapLineage"]["password"]["mac"] = std::string(64, '0');
    auto r = superseded_check_and_register({index, cache, pins}, "main", "nb", "password", *kek, m.verify_blob, accept,
                                           {}, recheck, newest, c.allow, "パスワードが正しくありません");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(r->accepted, c.accepted) << c.name;
    EXPECT_EQ(r->index, 1u) << c.name;
    EXPECT_EQ(r->superseded, c.superseded) << c.name;
    // The key may be in the index exactly when the result says accepted; the superseded refusal
    // must leave nothing behind.
    EXPECT_EQ(notebook_key_registered(index, "nb"), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace quillmar::keys
