// The note-data encryption commands and the batch note reads behind the real dispatcher and
// runtime, over key states filled directly and files in a fixture folder.
#include "quillmar/resources/encryption_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

#include "command_app.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/held_events_aad.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/resource_records.h"
#include "quillmar/testsupport/mounts.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources {
namespace {

using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Sixty-four hex digits decode to 32 bytes, the one key length the commands accept; the short
// key's 62 digits give the 31 that the length errors below report.
const std::string kEncKeyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kShortKeyText(62, '7');  // 31 bytes
// Decoded during static initialisation, which runs top to bottom within this file, so it must stay
// below kEncKeyText. The result is dereferenced unchecked, so that text has to remain valid hex.
const crypto::Bytes kEncKey = *crypto::decode_hex(kEncKeyText);
// One message covers a wrong key, wrong associated data and damaged data, so a caller cannot tell
// them apart. decrypt_note_data returns it behind "err:", while the batch read puts it in the
// item's error.
const std::string kDecryptFailed = "復号化に失敗しました（キーまたはデータが不正）";

// The key states and the encryption commands behind a dispatcher. Notebooks: "nb" and "nb2"
// share one key (so only the associated data tells them apart), "nb-uncached" has it in
// the index alone, "nb-short" has a 31-byte key, "nb-bad" a key text that does not decode.
struct EncApp : resources::testing::CommandApp {
  // The last argument says whether the decoded key also goes into the cache. Exactly two calls
  // pass true, "nb" and "nb-short", and DecryptNoteData relies on that count at its end, so a new
  // cached key here changes that expectation.
  EncApp() : CommandApp(register_encryption_commands) {
    add_key("nb", kEncKeyText, true);
    add_key("nb2", kEncKeyText, false);
    add_key("nb-uncached", kEncKeyText, false);
    add_key("nb-short", kShortKeyText, true);
    add_key("nb-bad", "zz", false);
  }
};

Json blob_json(const crypto::EncryptedBlob& b) { return crypto::encrypted_blob_to_value(b); }
// Seals without associated data, the form decrypt_note_data expects when no purpose is given. The
// key must be 32 bytes because the result is dereferenced unchecked; tests wanting a wrong key
// pass another one of that length.
crypto::EncryptedBlob seal(std::string_view text, crypto::ByteView key = kEncKey) {
  return *crypto::encrypt_blob(crypto::as_bytes(text), key);
}
// Replies arrive as JSON text, so a returned string carries its quotes and escapes. Building the
// expected text with the same dump keeps the tables readable for values such as the events object,
// which is full of quotes.
std::string quoted(const std::string& s) { return json::dump(Json(s)); }

TEST(DecryptNoteData, Cases) {
  EncApp a;
  const std::string events = R"({"v":2,"newFiles":[],"renameEvents":[]})";
  const auto plain = seal("hello");
  // Sealed with associated data derived from "nb". Opening it therefore needs the right key, the
  // held-events purpose and the same notebook id; "nb2" has the same key and still fails, which
  // shows that the id is bound in.
  const auto held = *crypto::encrypt_blob_with_aad(crypto::as_bytes(events), kEncKey, crypto::held_events_aad("nb"));
  // Hex is written in lower case but must be read in either case; upper-casing both fields has to
  // give the same plaintext.
  auto upper = plain;
  for (char& c : upper.nonce) c = static_cast<char>(std::toupper(c));
  for (char& c : upper.ciphertext) c = static_cast<char>(std::toupper(c));
  // A valid nonce is 24 digits. Dropping one leaves 23, an odd count that fails as hex; adding
  // "ab" makes 26, which decodes to 13 bytes and fails the length check instead. The two rows keep
  // these errors distinct.
  auto nonce23 = plain, nonce26 = plain;
  nonce23.nonce.pop_back();
  nonce26.nonce += "ab";
  // An empty note is a valid blob and must open as "", not as an error. The other one decrypts
  // correctly but has a stray 0xff after "ok", hence the index 2 in its expected message.
  const auto empty = seal(""), not_text = seal("ok\xff");
  // A marker that is compared against and not sent. It separates a key left out of the arguments
  // from an explicit null, which the commands must treat alike.
  const Json kAbsent = "(absent)";
  struct Case {
    Json blob;
    Json id;       // kAbsent: the key is left out
    Json purpose;  // kAbsent: the key is left out
    std::string reply;
  };
  // The rows also pin the order of checks. With the purpose "bogus", "nb-bad" reports its key
  // format but "nb-short" reports the purpose: the key text is decoded first, then the purpose is
  // examined, and the key length is only noticed when decrypting. The last row has no ciphertext
  // and borrows the parser's own message, so rewording the parser does not break it.
  const Case cases[] = {
      {blob_json(plain), "nb", kAbsent, quoted("hello")},
      {blob_json(plain), "nb", nullptr, quoted("hello")},
      {blob_json(upper), "nb", nullptr, quoted("hello")},
      {blob_json(plain), "nb-uncached", nullptr, quoted("hello")},
      {blob_json(held), "nb", "winfsp-held-events", quoted(events)},
      {blob_json(held), "nb2", "winfsp-held-events", "err:" + kDecryptFailed},
      {blob_json(held), "nb", kAbsent, "err:" + kDecryptFailed},
      {blob_json(plain), "nb", "winfsp-held-events", "err:" + kDecryptFailed},
      {blob_json(held), "nb", "WINFSP-HELD-EVENTS", "err:unknown purpose"},
      {blob_json(plain), "nb", "", "err:unknown purpose"},
      // The key is resolved before the purpose is looked at.
      {blob_json(plain), kAbsent, "bogus", "err:notebook_key_unresolved"},
      {blob_json(plain), nullptr, nullptr, "err:notebook_key_unresolved"},
      {blob_json(plain), "", nullptr, "err:notebook_key_unresolved"},
      {blob_json(plain), "nb-bad", "bogus", "err:invalid_master_key_format"},
      {blob_json(plain), "nb-short", "bogus", "err:unknown purpose"},
      {blob_json(plain), "nb-short", nullptr, "err:key must be 32 bytes, got 31"},
      {blob_json(nonce23), "nb", nullptr, "err:hex decode error"},
      {blob_json(nonce26), "nb", nullptr, "err:nonce must be 12 bytes, got 13"},
      {blob_json(empty), "nb", nullptr, quoted("")},
      {blob_json(not_text), "nb", nullptr, "err:UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 2"},
      {Json{{"nonce", plain.nonce}}, "nb", nullptr,
       "err:invalid args `blob` for command `decrypt_note_data`: " +
           crypto::encrypted_blob_from_value(Json{{"nonce", ""}}).status().message()},
  };
  for (const auto& c : cases) {
    Json args{{"blob", c.blob}};
    // The argument is added only when the row asks for it, so a null id still travels as an
    // explicit null.
    if (c.id != kAbsent) args["notebookId"] = c.id;
    if (c.purpose != kAbsent) args["purpose"] = c.purpose;
    EXPECT_EQ(a.call("decrypt_note_data", args), c.reply) << json::dump(args);
  }
  EXPECT_EQ(a.cached_count(), 2u);  // the uncached key was decoded, not stored
}

TEST(DecryptMirrorData, Statuses) {
  EncApp a;
  const auto good = seal("{\"a\":1}");
  // Swapping the first digit for a different valid one keeps the hex well formed, so the failure
  // comes from decryption and not from decoding. The long nonce goes from 24 to 32 digits, which
  // is 16 bytes.
  auto damaged = good, long_nonce = good;
  damaged.ciphertext[0] = damaged.ciphertext[0] == '0' ? '1' : '0';
  long_nonce.nonce += "00112233";
  // The plaintext is itself JSON, so its quotes appear escaped inside the reply. In the other two
  // replies plaintext is present as null and not left out.
  const std::string ok_reply = R"({"status":"ok","plaintext":"{\"a\":1}"})";
  const std::string corrupt = R"({"status":"corrupt","plaintext":null})";
  const std::string unavailable = R"({"status":"key_unavailable","plaintext":null})";
  struct Case {
    crypto::EncryptedBlob blob;
    Json id;
    std::string reply;
  };
  // This command answers with a status where decrypt_note_data answers with an error. Trouble with
  // the key, including the 31-byte one, is key_unavailable; trouble with the blob is corrupt. A
  // blob sealed under another 32-byte key counts as corrupt, since it fails just as damaged data
  // does, and so does plaintext that is not UTF-8.
  const Case cases[] = {
      {good, "nb", ok_reply},
      {good, "nb-uncached", ok_reply},
      {seal(""), "nb", R"({"status":"ok","plaintext":""})"},
      {good, nullptr, unavailable},
      {good, "nobody", unavailable},
      {good, "nb-bad", unavailable},
      {good, "nb-short", unavailable},
      {damaged, "nb", corrupt},
      {long_nonce, "nb", corrupt},
      {{"xyz", good.ciphertext}, "nb", corrupt},
      {seal("\xc3"), "nb", corrupt},
      {seal("fine", crypto::Bytes(32, 1)), "nb", corrupt},
  };
  for (const auto& c : cases) {
    // The nonce is printed next to the id because several rows share "nb" and the id alone would
    // not identify the failing one.
    EXPECT_EQ(a.call("decrypt_mirror_data", {{"blob", blob_json(c.blob)}, {"notebookId", c.id}}), c.reply)
        << json::dump(c.id) << " " << c.blob.nonce;
  }
}

TEST(NoteDataCommands, PoisonedKeyLocks) {
  const Json plain = blob_json(seal("hello"));
  {
    // Each block builds its own app, because a poisoned state would otherwise carry over and hide
    // which lock an error came from.
    EncApp a;
    a.cache().state.poison();
    EXPECT_EQ(a.call("decrypt_note_data", {{"blob", plain}, {"notebookId", "nb"}}),
              "err:mutex poisoned: MasterKeyBytesCache");
    // The mirror reads a poisoned cache all the same.
    EXPECT_EQ(a.call("decrypt_mirror_data", {{"blob", plain}, {"notebookId", "nb"}}),
              R"({"status":"ok","plaintext":"hello"})");
    // A poisoned lock fails the command as a whole, unlike an unresolved key, which the batch read
    // reports once per path. The path need not exist, as the command fails before giving any
    // per-item answer.
    EXPECT_EQ(a.call("batch_read_encrypted_notes", {{"notePaths", {"/x"}}, {"notebookId", "nb"}}),
              "err:mutex poisoned: MasterKeyBytesCache");
  }
  {
    EncApp a;
    // "nb" is in the cache, yet both decrypt commands still report the index. A cached key
    // therefore does not let a command bypass the index, and the mirror's tolerance covers the
    // cache lock only.
    a.index().state.poison();
    for (const char* name : {"decrypt_note_data", "decrypt_mirror_data"}) {
      EXPECT_EQ(a.call(name, {{"blob", plain}, {"notebookId", "nb"}}), "err:mutex poisoned: NotebookKeyIndex") << name;
    }
    EXPECT_EQ(a.call("encrypt_note_data", {{"plaintext", "x"}, {"notebookId", "nb"}}),
              "err:mutex poisoned: NotebookKeyIndex");
  }
}

TEST(EncryptNoteData, FreshNoncesThatBothOpen) {
  EncApp a;
  // Both rounds are kept so that the blobs can be compared after the loop.
  std::vector<crypto::EncryptedBlob> blobs;
  for (int i = 0; i < 2; ++i) {
    const std::string reply = a.call("encrypt_note_data", {{"plaintext", "same text ✓"}, {"notebookId", "nb"}});
    // The reply must begin with the nonce field, so the field order is part of what is checked.
    // The assertion stops the test here, since the blob is dereferenced further down.
    ASSERT_TRUE(reply.starts_with("{\"nonce\":\"")) << reply;
    auto blob = crypto::parse_encrypted_blob_json(reply);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->nonce.size(), 24u);
    // Output has to be lower case even though the reader takes both. The cast is needed because
    // std::isupper is undefined for negative char values.
    for (char ch : blob->nonce + blob->ciphertext) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(a.call("decrypt_note_data", {{"blob", blob_json(*blob)}, {"notebookId", "nb"}}), quoted("same text ✓"));
    blobs.push_back(*blob);
  }
  // The same text under the same key must get a new nonce on each call. Reusing one would give
  // equal ciphertexts and break the guarantees of authenticated encryption.
  EXPECT_NE(blobs[0].nonce, blobs[1].nonce);
  EXPECT_NE(blobs[0].ciphertext, blobs[1].ciphertext);
  struct Case {
    Json args;
    std::string reply;
  };
  // A missing id and a null id get the same answer. The short key passes lookup and is refused
  // only by its length, as in decryption.
  const Case refusals[] = {
      {{{"plaintext", "x"}}, "err:notebook_key_unresolved"},
      {{{"plaintext", "x"}, {"notebookId", nullptr}}, "err:notebook_key_unresolved"},
      {{{"plaintext", "x"}, {"notebookId", "nb-bad"}}, "err:invalid_master_key_format"},
      {{{"plaintext", "x"}, {"notebookId", "nb-short"}}, "err:key must be 32 bytes, got 31"},
  };
  for (const auto& c : refusals) EXPECT_EQ(a.call("encrypt_note_data", c.args), c.reply) << json::dump(c.args);
}

// One folder holding a file in each state a batch item can report.
struct NoteFixture {
  TempDir dir;
  // Tests compare the echoed paths with the ones they sent, so both sides must be built by this
  // one helper.
  std::string p(const std::string& name) const { return (dir / name).string(); }
  NoteFixture() {
    std::filesystem::create_directories(dir / "folder");
    write_file(dir / "a.json", json::to_text(seal("alpha")));
    write_file(dir / "b.json", json::to_text(seal("béta")));
    write_file(dir / "empty-note.json", json::to_text(seal("")));
    // The raw 0xff makes the file unreadable as text, so the read error must win over the missing
    // ciphertext.
    write_file(dir / "not-utf8.json", "{\"nonce\":\"\xff\"}");
    // A complete, valid blob followed by a lone lead byte. The file is checked as a whole, so a
    // good beginning does not rescue it.
    write_file(dir / "blob-then-not-utf8.json", json::to_text(seal("x")) + "\xc3");
    write_file(dir / "array.json", "[]");
    write_file(dir / "no-ct.json", R"({"nonce":"00"})");
    write_file(dir / "other-key.json", json::to_text(seal("x", crypto::Bytes(32, 9))));
    // "a" is followed by the first two bytes of a three-byte sequence, which is why the expected
    // error speaks of an incomplete sequence from index 1.
    write_file(dir / "plain-not-text.json", json::to_text(seal("a\xe2\x82")));
    write_file(dir / "plain.txt", "plain ✓ text");
  }
};

// Runs the real parser over the same text, so the batch tests fix the prefix and the choice of
// error without repeating the parser's wording.
std::string parse_error(std::string_view text) {
  return "parse error: " + crypto::parse_encrypted_blob_json(text).status().message();
}

TEST(BatchReadNotes, EveryItemState) {
  EncApp a;
  NoteFixture f;
  using Item = records::EncryptedNoteReadResult;
  const std::string not_utf8 = "stream did not contain valid UTF-8", is_dir = "Is a directory (os error 21)";
  // Answers come in request order, one per path, and a.json is listed twice to show that
  // duplicates are not merged. With both fields empty the file is absent; an empty note instead
  // has the text "". One bad item leaves its neighbours untouched.
  const std::vector<Item> expected = {
      {f.p("a.json"), "alpha", std::nullopt},
      {f.p("missing.json"), std::nullopt, std::nullopt},
      {f.p("a.json"), "alpha", std::nullopt},
      {f.p("a.json/below"), std::nullopt, std::nullopt},  // ENOTDIR: absent too
      {f.p("folder"), std::nullopt, is_dir},
      {f.p("not-utf8.json"), std::nullopt, not_utf8},
      {f.p("blob-then-not-utf8.json"), std::nullopt, not_utf8},
      {f.p("array.json"), std::nullopt, parse_error("[]")},
      {f.p("no-ct.json"), std::nullopt, parse_error(R"({"nonce":"00"})")},
      {f.p("plain.txt"), std::nullopt, parse_error("plain ✓ text")},
      {f.p("other-key.json"), std::nullopt, kDecryptFailed},
      {f.p("plain-not-text.json"), std::nullopt, "utf8 error: incomplete utf-8 byte sequence from index 1"},
      {f.p("empty-note.json"), "", std::nullopt},
      {f.p("b.json"), "béta", std::nullopt},
  };
  // The request is built from the expected items, so the paths and the answers cannot drift apart.
  Json paths = Json::array();
  for (const auto& item : expected) paths.push_back(item.note_path);
  EXPECT_EQ(a.call("batch_read_encrypted_notes", {{"notePaths", paths}, {"notebookId", "nb-uncached"}}),
            json::to_text(expected));

  using Plain = records::PlainNoteReadResult;
  // The plain read returns text as it stands: array.json, a parse error above, comes back here as
  // "[]". Absent files, folders and bytes that are not UTF-8 are reported as in the encrypted
  // read.
  const std::vector<Plain> plain = {
      {f.p("plain.txt"), "plain ✓ text", std::nullopt},
      {f.p("missing.txt"), std::nullopt, std::nullopt},
      {f.p("folder"), std::nullopt, is_dir},
      {f.p("not-utf8.json"), std::nullopt, not_utf8},
      {f.p("plain.txt"), "plain ✓ text", std::nullopt},
      {f.p("array.json"), "[]", std::nullopt},
  };
  paths = Json::array();
  for (const auto& item : plain) paths.push_back(item.note_path);
  EXPECT_EQ(a.call("batch_read_plain_notes", {{"notePaths", paths}}), json::to_text(plain));
}

TEST(BatchReadNotes, KeyFailuresAnswerEveryItemWithoutOpeningAFile) {
  EncApp a;
  NoteFixture f;
  // A folder would answer "Is a directory" if it were opened.
  const Json paths = {f.p("folder"), f.p("a.json"), f.p("folder")};
  struct Case {
    Json id;
    std::string error;
  };
  const Case cases[] = {{nullptr, "notebook_key_unresolved"},
                        {"nobody", "notebook_key_unresolved"},
                        {"nb-bad", "invalid_master_key_format"}};
  for (const auto& c : cases) {
    std::vector<records::EncryptedNoteReadResult> expected;
    // The folder is listed twice and must be answered twice, with the key error in place of what
    // reading it would give.
    for (const auto& p : paths) expected.push_back({p.get<std::string>(), std::nullopt, c.error});
    EXPECT_EQ(a.call("batch_read_encrypted_notes", {{"notePaths", paths}, {"notebookId", c.id}}),
              json::to_text(expected));
  }
  // No notebook id is sent. With an empty list there is no item to carry the key error, so the
  // encrypted read returns an empty array too.
  for (const char* name : {"batch_read_encrypted_notes", "batch_read_plain_notes"}) {
    EXPECT_EQ(a.call(name, {{"notePaths", Json::array()}}), "[]") << name;
  }
  // A short key: missing files stay absent, readable blobs report the length.
  const std::vector<records::EncryptedNoteReadResult> short_key = {
      {f.p("gone"), std::nullopt, std::nullopt},
      {f.p("a.json"), std::nullopt, "key must be 32 bytes, got 31"},
  };
  EXPECT_EQ(
      a.call("batch_read_encrypted_notes", {{"notePaths", {f.p("gone"), f.p("a.json")}}, {"notebookId", "nb-short"}}),
      json::to_text(short_key));
  // The explicit length keeps the NUL inside the string; a plain literal would end at "b". One
  // such path refuses the whole command, even though the first path is fine.
  EXPECT_EQ(a.call("batch_read_plain_notes", {{"notePaths", {f.p("a"), std::string("b\0c", 3)}}}),
            "err:invalid args `notePaths` for command `batch_read_plain_notes`: a path cannot contain a NUL byte");
}

TEST(BatchReadNotes, AFailedJobAnswersEveryPath) {
  EncApp a;
  NoteFixture f;
  // The fault stays armed across both commands. The replies are collected first and compared only
  // after disarming, so a mismatch cannot leave the fault active for later tests.
  os::arm_fault(kNoteReadsJobFault, os::FaultAction::kFail);
  const std::string error = std::string(kNoteReadsJobFailed) + "injected fault at " + std::string(kNoteReadsJobFault);
  // The missing file gets the job's error too: when the job fails, nothing is known about
  // individual files, so none may be reported as absent.
  const std::vector<std::string> paths = {f.p("a.json"), f.p("missing"), f.p("a.json")};
  std::vector<records::EncryptedNoteReadResult> enc;
  std::vector<records::PlainNoteReadResult> plain;
  for (const auto& p : paths) {
    enc.push_back({p, std::nullopt, error});
    plain.push_back({p, std::nullopt, error});
  }
  const std::string enc_reply = a.call("batch_read_encrypted_notes", {{"notePaths", paths}, {"notebookId", "nb"}});
  const std::string plain_reply = a.call("batch_read_plain_notes", {{"notePaths", paths}});
  os::disarm_all_faults();
  EXPECT_EQ(enc_reply, json::to_text(enc));
  EXPECT_EQ(plain_reply, json::to_text(plain));
}

// The chunk file at `path` as "<mime>|<name>|<plaintext>", or the reader's error.
std::string chunk_file_summary(const std::string& path) {
  // Header and content are read in two steps with different prefixes, so a failed comparison shows
  // which half could not be opened.
  auto header = crypto::read_chunk_file_header_at(path, kEncKey);
  if (!header.ok()) return "unreadable: " + header.status().message();
  auto plain = crypto::decrypt_chunk_file_at(path, kEncKey);
  if (!plain.ok()) return "undecryptable: " + plain.status().message();
  return header->mime + "|" + header->original_name + "|" + std::string(crypto::as_text(plain->plaintext));
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EncryptResourceToV2, WritesAChunkFileOrRefuses) {
  EncApp a;
  TempDir out;
  const std::string dest = (out / "r.png").string();
  struct Case {
    Json id;
    std::string base64;
    std::string dest;
    std::string reply;
    std::string file;  // chunk_file_summary of dest afterwards; "" for none there
  };
  const std::string missing_dir = (out / "no-such-folder" / "r.png").string();
  // The base64 rows are strict on purpose. "aGVsbG8" lacks its padding, and the space in "aGVs
  // bG8=" counts towards the length of 9. In "aGVsbG9=" the final 9 stands for 61, binary 111101,
  // whose two lowest bits would be dropped and must be zero; 8 is 60 and passes.
  const Case cases[] = {
      {"nb", "aGVsbG8gd29ybGQ=", dest, "null", "image/png|photo.png|hello world"},
      {"nb-uncached", "", dest, "null", "image/png|photo.png|"},
      // The key is resolved before the text is decoded.
      {nullptr, "%%%", dest, "err:notebook_key_unresolved", ""},
      {"nb-bad", "%%%", dest, "err:invalid_master_key_format", ""},
      {"nb", "aGVsbG8", dest, "err:base64デコードエラー: invalid length 7", ""},
      {"nb", "aGVsbG9=", dest, "err:base64デコードエラー: invalid last symbol at offset 6", ""},
      {"nb", "aGVs bG8=", dest, "err:base64デコードエラー: invalid length 9", ""},
      {"nb-short", "aGVsbG8=", dest, "err:key must be 32 bytes, got 31", ""},
      {"nb", "aGVsbG8=", missing_dir, "err:tmp書き込みエラー: No such file or directory (os error 2)", ""},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so that finding one afterwards proves this call wrote it.
    std::filesystem::remove(dest);
    const Json args = {{"destPath", c.dest},
                       {"bytesBase64", c.base64},
                       {"mimeType", "image/png"},
                       {"originalName", "photo.png"},
                       {"notebookId", c.id}};
    EXPECT_EQ(a.call("encrypt_resource_to_v2", args), c.reply) << c.base64;
    EXPECT_EQ(std::filesystem::exists(dest) ? chunk_file_summary(dest) : "", c.file) << c.base64;
    // The folder must hold the finished file or nothing at all, which also catches a temporary
    // file left behind by a refusal.
    EXPECT_EQ(names_in(out.path()), c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{"r.png"});
  }
  EXPECT_EQ(
      a.call(
          "encrypt_resource_to_v2",
          {{"destPath", dest}, {"bytesBase64", ""}, {"mimeType", "a/b"}, {"originalName", "e"}, {"notebookId", "nb"}}),
      "null");
  // Asserted first because the next line dereferences a second read of the same header. An empty
  // resource still gets a full header, with a size of 0.
  ASSERT_TRUE(crypto::read_chunk_file_header_at(dest, kEncKey).ok());
  EXPECT_EQ(crypto::read_chunk_file_header_at(dest, kEncKey)->plain_size, 0u);
  EXPECT_EQ(a.call("encrypt_resource_to_v2", {{"destPath", dest + std::string("\0x", 2)},
                                              {"bytesBase64", ""},
                                              {"mimeType", "a/b"},
                                              {"originalName", "e"},
                                              {"notebookId", "nb"}}),
            "err:invalid args `destPath` for command `encrypt_resource_to_v2`: a path cannot contain a NUL byte");
}

// The command runs on the thread that delivers messages: it turns the rename waits off for
// its own run and leaves the thread's switch as it found it, whichever way it ends.
TEST(EncryptResourceToV2, SwitchesRenameRetryOffOnlyForItsRun) {
  EncApp a;
  TempDir out;
  const Json ok = {{"destPath", (out / "r").string()},
                   {"bytesBase64", "YQ=="},
                   {"mimeType", "m"},
                   {"originalName", "n"},
                   {"notebookId", "nb"}};
  Json refused = ok;
  // Without its padding the text is refused, which gives a run that ends early; the valid "YQ=="
  // decodes to the single byte "a".
  refused["bytesBase64"] = "YQ";
  // Both starting values are needed: a command that simply set the switch to false when done would
  // pass the first round and fail the second.
  for (bool before : {false, true}) {
    // Restores the thread's earlier value at the end of each round, so the test leaks nothing into
    // others on this thread.
    const os::ScopedReplaceSwitch set(os::ReplaceSwitch::SKIP_RENAME_RETRY, before);
    EXPECT_EQ(a.call("encrypt_resource_to_v2", ok), "null");
    EXPECT_EQ(os::replace_switch(os::ReplaceSwitch::SKIP_RENAME_RETRY), before);
    EXPECT_TRUE(a.call("encrypt_resource_to_v2", refused).starts_with("err:base64"));
    EXPECT_EQ(os::replace_switch(os::ReplaceSwitch::SKIP_RENAME_RETRY), before);
  }
}

// A destination that is a mount point cannot be renamed over (EBUSY): the file is written by
// the in-place copy after one rename attempt, with no retry in between.
TEST(EncryptResourceToV2, BusyDestinationIsCopiedInPlaceAtOnce) {
  EncApp a;
  TempDir out;
  const std::string source = (out / "mounted").string(), dest = (out / "r.bin").string();
  // Both files must exist before mounting, since a file can only be bound over an existing file.
  write_file(source, "old");
  write_file(dest, "");
  const bool mounted = quillmar::testing::bind_mount(source, dest);
  QM_SKIP_UNLESS(mounted, "bind mounts need root");
  int renames = 0;
  // Runs each time the rename step is reached, so it counts attempts. It holds a reference to the
  // local counter and must be disarmed before the test ends.
  os::arm_fault_action("atomic_replace.rename", [&renames] { ++renames; });
  const std::string reply = a.call("encrypt_resource_to_v2", {{"destPath", dest},
                                                              {"bytesBase64", "Ynl0ZXM="},
                                                              {"mimeType", "application/octet-stream"},
                                                              {"originalName", "b.bin"},
                                                              {"notebookId", "nb"}});
  os::disarm_all_faults();
  // Read while the mount is still in place, then unmounted before the comparisons, so that a
  // failed check does not leave a mount inside the temporary folder.
  const std::string seen = chunk_file_summary(dest);
  ASSERT_TRUE(quillmar::testing::unmount(dest));
  EXPECT_EQ(reply, "null");
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(seen, "application/octet-stream|b.bin|bytes");
  // The mount is gone by now, so this reads the underlying file directly. Its old content must
  // have been replaced, which a rename over the destination would not have done.
  EXPECT_EQ(chunk_file_summary(source), seen);                                      // the copy went through the mount
  EXPECT_EQ(names_in(out.path()), (std::vector<std::string>{"mounted", "r.bin"}));  // no temporary file left
}

}  // namespace
}  // namespace quillmar::resources
