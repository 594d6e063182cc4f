// Re-keying resource files into a session's staging copy and proving the copy by
// decryption, through the real program in headless mode: two encrypted notebooks made by
// the program, a session between them and its staging folder, real chunk files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "preserve_program.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/gcm.h"
#include "quillmar/keys/unlock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/preserve/session_keys.h"
#include "quillmar/preserve/staging_verify.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretBytes;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using namespace quillmar::preserve::test_program;

// The trailing slash lets a test append a bare file name. Wrap it in std::string before adding a
// literal, since two C strings cannot be joined with +.
constexpr const char* kRes = "a/b/._data/res_0001/";

// The step 31 is odd, so 256 bytes in a row hold every byte value once and then the run repeats.
// With seed 7 the bytes start 7, 38, 69; index 8 gives 255 and index 9 wraps to 30.
std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// Creates the parent folders first, so tests can name deep paths freely. The re-key job does not
// do this, which is why tests that re-key into a resource folder create that folder themselves.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  quillmar::testing::write_file(path, bytes);
}

// Appends the highest byte first, so 7 becomes 00 00 00 07. Both the header and the records'
// nonces are made of such words.
void be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A finished chunk file of version 2 or 3 (the master key seals meta and records), built
// byte by byte from the format's layout.
std::string old_chunk_file(int version, const std::string& plain, std::uint32_t chunk, ByteView key) {
  // Rounds up and never goes below one, because an empty file still has one record. 20 bytes in
  // chunks of 8 give (20 + 7) / 8 = 3; 0 bytes give 7 / 8 = 0, raised to 1.
  const std::uint32_t count =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>((plain.size() + chunk - 1) / chunk));
  const std::string meta_json = R"({"mime":"text/old","originalName":"old.bin"})";
  // These 12 characters are the nonce itself. The meta block is nonce, sealed JSON and tag, so its
  // length is 28 more than the JSON's. It is sealed without associated data, unlike the records
  // below.
  std::string meta = "KQmeta-nonce";
  std::string sealed(meta_json.size() + crypto::kGcmTagBytes, '\0');
  EXPECT_TRUE(crypto::gcm_seal(key, reinterpret_cast<const std::uint8_t*>(meta.data()), {}, crypto::as_bytes(meta_json),
                               reinterpret_cast<std::uint8_t*>(sealed.data()))
                  .ok());
  meta += sealed;
  // The fourth byte stays 0 while the records are sealed and is changed to 0xFF at the very end.
  // The zero is added as a char, since a NUL inside a literal would end it early.
  std::string head = std::string("KQ") + static_cast<char>(version) + '\0';
  be32(head, chunk);
  be32(head, count);
  be32(head, 0);
  be32(head, static_cast<std::uint32_t>(plain.size()));
  head += "\x01\x02\x03\x04";
  // This extra word moves the meta length from offset 24 in version 2 to offset 28 in version 3.
  if (version == 3) be32(head, 7);
  be32(head, static_cast<std::uint32_t>(meta.size()));
  std::string out = head + meta;
  // One key seals all the records, so the index goes into the nonce to keep nonces distinct. The
  // associated data is the header without the meta block, then the index and the count, which ties
  // a record to its file, its place and the total. A record moved elsewhere or cut from a longer
  // file no longer opens.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string nonce;
    be32(nonce, 0);
    be32(nonce, i);
    be32(nonce, 0);
    std::string aad = head;
    be32(aad, i);
    be32(aad, count);
    // substr stops at the end of the text, so the last piece may be short: 20 bytes in chunks of 8
    // give 8, 8 and 4. For empty text it yields an empty piece, and the record is just nonce and
    // tag.
    const std::string piece = plain.substr(std::size_t{i} * chunk, chunk);
    std::string rec(piece.size() + crypto::kGcmTagBytes, '\0');
    EXPECT_TRUE(crypto::gcm_seal(key, reinterpret_cast<const std::uint8_t*>(nonce.data()), crypto::as_bytes(aad),
                                 crypto::as_bytes(piece), reinterpret_cast<std::uint8_t*>(rec.data()))
                    .ok());
    out += nonce + rec;
  }
  // Must come after the loop: the records were sealed over a header whose fourth byte was 0, so
  // setting it earlier would change their associated data.
  out[3] = static_cast<char>(0xFF);
  return out;
}

// The JSON form of an encrypted blob. It serves both as a legacy source for re-keying and as the
// content of note, manifest and history files in the copy.
std::string blob_text(const std::string& plain, ByteView key) {
  auto blob = crypto::encrypt_blob(crypto::as_bytes(plain), key);
  EXPECT_TRUE(blob.ok());
  std::string out;
  crypto::write_encrypted_blob_json(out, *blob);
  return out;
}

// Goes through the real writer and hands back the bytes. Calls with the same folder reuse one
// path, so keep the returned string and not the file.
std::string v4_file(const TempDir& tmp, const std::string& plain, ByteView key, const std::string& name = "x.png") {
  const fs::path at = tmp / "v4.kq";
  EXPECT_TRUE(crypto::write_chunk_file_from_bytes(crypto::as_bytes(plain), at.string(), key, "image/png", name).ok());
  return read_file(at);
}

// The master key of a notebook the program created, from the password wrap it answered.
SecretBytes master_key_of(const Json& created, const std::string& password) {
  auto params = records::Argon2ParamsInput{created["argon2_params"].value("m_cost", 0u),
                                           created["argon2_params"].value("t_cost", 0u),
                                           created["argon2_params"].value("p_cost", 0u)};
  auto wrap = crypto::encrypted_blob_from_value(created["password_wrapped_key"]);
  EXPECT_TRUE(wrap.ok());
  auto plain =
      keys::unwrap_master_key_with_password(SecretBytes::from_text(password), created.value("salt", ""), params, *wrap);
  EXPECT_TRUE(plain.has_value());
  // The unwrapped secret may be the raw 32-byte key or an encoded text of it. The length decides,
  // and anything other than 32 bytes goes through the decoder.
  if (plain->size() == 32) return std::move(*plain);
  auto key = decode_master_key(*plain);
  EXPECT_TRUE(key.ok());
  return std::move(*key);
}

// A count of a verification reply (all ones when it is missing).
std::uint64_t count(const Json& stats, const char* key) { return stats.value(key, ~std::uint64_t{0}); }

Json rekey_job(const fs::path& source, const fs::path& dest, const std::string& mime, const std::string& name) {
  return {{"source_path", source.string()}, {"dest_path", dest.string()}, {"mime_type", mime}, {"original_name", name}};
}

// Two encrypted notebooks, a session from the first into the second and its staging
// folder holding a valid ".notebookinfo".
struct Staged {
  // Members are built in this order and destroyed in reverse. The program needs the data folder
  // and the two paths need root, so neither may move ahead of them; the program object also goes
  // before the folders do.
  TempDir data, root, tmp;
  Program run{data.str()};
  fs::path source = root / "src";
  fs::path staging = root / ".pvstage_dst_1700000000000.tmp";
  SecretBytes src_key, dst_key;
  std::string id;

  Staged() {
    const Json src = run.ok("main", "create_and_register_notebook_key", {{"notebookId", "nb-s"}, {"password", "pw-s"}});
    const Json dst = run.ok("main", "create_and_register_notebook_key", {{"notebookId", "nb-d"}, {"password", "pw-d"}});
    // The tests need both raw keys to forge source files and to open the results without the
    // program's help.
    src_key = master_key_of(src, "pw-s");
    dst_key = master_key_of(dst, "pw-d");
    fs::create_directories(source);
    fs::create_directories(staging);
    // The verification checks this blob against the destination key before its result can pass, so
    // the fixture uses the very blob the program answered for nb-d. Tests that break the key file
    // overwrite this one.
    put(staging / ".notebookinfo", json::dump(Json{{"encryption", {{"verify_blob", dst["verify_blob"]}}}}));
    id = run.ok("main", "preserve_session_begin", begin_args(ref(source.string(), "nb-s", true), "nb-d", true))
             .value("sessionId", "");
    // Needs the id from the begin call above. Without this step a verification answers
    // staging_not_registered and a re-key answers rekey_session_invalid.
    run.ok(
        "main", "preserve_session_attach_staging",
        {{"sessionId", id}, {"stagingPath", staging.string()}, {"deviceInstallId", nullptr}, {"direction", nullptr}});
  }
  Json rekey_args(const Json& jobs) const { return {{"jobs", jobs}, {"preserveSessionId", id}}; }
  Json verify() { return run.call("main", "preserve_verify_staging_decrypt", {{"sessionId", id}}); }
  // An empty string means the reply carried no error.
  std::string verify_error() { return verify().value("err", ""); }
};

// Runs one batch over every source format, small and three-chunk, then checks the results twice:
// by opening them here with the destination key, and by the program's own verification.
TEST(StagingRekeyHeadless, EveryFormatBecomesVersionFourUnderTheDestinationKeyAndVerifies) {
  Staged s;
  const std::string plain = pattern(20);
  // Three chunks in and out.
  const std::string large = pattern((2u << 20) + 3);
  // A legacy envelope holds its content as base64 inside encrypted JSON. The expected result is
  // the decoded 32 bytes, 0 to 31, and not the JSON text.
  std::string legacy_plain;
  for (int i = 0; i < 32; ++i) legacy_plain.push_back(static_cast<char>(i));
  struct Source {
    std::string name;
    std::string bytes;
    std::string plain;
  } sources[] = {
      {"v2.bin", old_chunk_file(2, plain, 8, s.src_key), plain},
      {"v3.bin", old_chunk_file(3, plain, 8, s.src_key), plain},
      {"v4.bin", v4_file(s.tmp, plain, s.src_key), plain},
      {"v4-large.bin", v4_file(s.tmp, large, s.src_key), large},
      {"v2-large.bin", old_chunk_file(2, large, 1u << 20, s.src_key), large},
      {"v3-large.bin", old_chunk_file(3, large, 1u << 20, s.src_key), large},
      {"legacy.json", blob_text(R"({"base64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})", s.src_key),
       legacy_plain},
  };
  Json jobs = Json::array();
  fs::create_directories(s.staging / kRes);  // the job writes files, never folders
  for (const auto& src : sources) {
    put(s.tmp / src.name, src.bytes);
    jobs.push_back(
        rekey_job(s.tmp / src.name, s.staging / (kRes + src.name), "image/x-" + src.name, "orig-" + src.name));
  }
  EXPECT_EQ(s.run.ok("main", "batch_rekey_files", s.rekey_args(jobs)), Json());
  ASSERT_FALSE(s.run.events().empty());
  EXPECT_EQ(s.run.events().back(), event("batch_rekey_progress", {{"completed", 7}, {"total", 7}}));

  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    const fs::path dest = s.staging / (kRes + src.name);
    EXPECT_EQ(read_file(dest)[2], '\x04');
    auto header = crypto::read_chunk_file_header_at(dest.string(), s.dst_key);
    ASSERT_TRUE(header.ok()) << header.status().message();
    // Type and name come from the job, not from the source: the old files' own meta says text/old
    // and old.bin. Opening the header with the destination key also shows that the meta block was
    // sealed anew.
    EXPECT_EQ(header->mime, "image/x-" + src.name);
    EXPECT_EQ(header->original_name, "orig-" + src.name);
    auto decrypted = crypto::decrypt_chunk_file_at(dest.string(), s.dst_key);
    ASSERT_TRUE(decrypted.ok());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two megabytes of binary.
    EXPECT_TRUE(crypto::as_text(decrypted->plaintext) == src.plain);
  }

  put(s.staging / "a/b/._data/note.html", blob_text("<p>note</p>", s.dst_key));
  const Json stats = s.verify().value("ok", Json());
  // Looks at the raw reply, because the order of the keys is a property of the text and a parsed
  // object need not keep it.
  EXPECT_TRUE(keys_in_order(s.run.raw_reply(), {"filesTotal", "fullVerified", "partialVerified", "skipped", "bytesRead",
                                                "fullMs", "partialMs", "elapsedMs", "failureCount", "failures"}));
  EXPECT_EQ(count(stats, "filesTotal"), 9u);  // the seven, the note and .notebookinfo
  // The note is checked in full, the seven resource files in part, and .notebookinfo counts as
  // skipped although its verify blob is checked separately: 1 + 7 + 1 = 9.
  EXPECT_EQ(count(stats, "fullVerified"), 1u);
  EXPECT_EQ(count(stats, "partialVerified"), 7u);
  EXPECT_EQ(count(stats, "skipped"), 1u);
  EXPECT_EQ(count(stats, "failureCount"), 0u);
  EXPECT_EQ(stats["failures"], Json::array());
}

// Finalize serves as a probe for the verified mark. Its final name is wrong on purpose, so the
// request never completes and can be repeated after every step.
TEST(StagingRekeyHeadless, AReKeyAfterTheVerificationVoidsItForFinalize) {
  Staged s;
  const Json finalize = {{"sessionId", s.id}, {"stagingPath", s.staging.string()}, {"finalName", "dst"}};
  // The mark is tested before the name; otherwise this first call would already answer
  // invalid_final_name.
  EXPECT_EQ(s.run.err("main", "preserve_finalize_notebook", finalize), "finalize-failed: unverified");
  ASSERT_TRUE(s.verify().contains("ok"));
  // Verified, the copy gets as far as its name, which is not the destination's id.
  EXPECT_EQ(s.run.err("main", "preserve_finalize_notebook", finalize), "invalid_final_name");
  fs::create_directories(s.staging / kRes);
  put(s.tmp / "v4.bin", v4_file(s.tmp, pattern(20), s.src_key));
  EXPECT_EQ(s.run.ok("main", "batch_rekey_files",
                     s.rekey_args(Json::array({rekey_job(s.tmp / "v4.bin", s.staging / (std::string(kRes) + "v4.bin"),
                                                         "image/png", "x.png")}))),
            Json());
  // The same request falls back to the earlier refusal, so the successful re-key has dropped the
  // mark.
  EXPECT_EQ(s.run.err("main", "preserve_finalize_notebook", finalize), "finalize-failed: unverified");
}

// A destination must be an absolute path strictly below the staging folder, matched by exact
// letters and whole components. One bad destination refuses the entire list.
TEST(StagingRekeyHeadless, RefusalsComeBeforeAnyFileOrEvent) {
  Staged s;
  put(s.tmp / "v4.bin", v4_file(s.tmp, "abc", s.src_key));
  const fs::path src = s.tmp / "v4.bin";
  const std::string inside = (s.staging / "a/b/._data/res_0001/x.png").string();
  std::string upper = s.staging.string();
  // Replaces exactly the 12 characters of ".pvstage_dst", so the path differs from the real one in
  // letter case alone.
  upper.replace(upper.find(".pvstage_dst"), 12, ".PVSTAGE_dst");
  const std::string stage = s.staging.string();
  struct Case {
    const char* name;
    std::vector<std::string> dests;
  } cases[] = {
      {"letter case", {upper + "/x.png"}},
      {"the staging folder itself", {stage}},
      {"relative", {"a/b/x.png"}},
      {"a dot-dot component", {stage + "/a/../x.png"}},
      {"a dot component", {stage + "/./x.png"}},
      {"a backslash is no separator", {stage + "\\x.png"}},
      {"a sibling sharing the prefix", {stage + "x/x.png"}},
      {"the second job", {inside, (s.root / "out.png").string()}},
  };
  // In the last case the first job is valid and the second is not. Finding neither file shows that
  // all destinations are checked before the first write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json jobs = Json::array();
    for (const auto& d : c.dests) jobs.push_back(rekey_job(src, d, "image/png", "x.png"));
    EXPECT_EQ(s.run.err("main", "batch_rekey_files", s.rekey_args(jobs)), "rekey_dest_outside_staging");
    EXPECT_TRUE(s.run.events().empty());
    for (const auto& d : c.dests) {
      // Relative paths are left out because they would be looked up from the test's own working
      // folder, and the staging folder itself because it does exist.
      if (!d.empty() && d.front() == '/' && d != stage) {
        EXPECT_FALSE(fs::exists(d)) << d;
      }
    }
  }
  EXPECT_FALSE(fs::exists(s.staging / "a"));
  // An empty list answers null and sends nothing; a repeated separator is no component.
  EXPECT_EQ(s.run.ok("main", "batch_rekey_files", s.rekey_args(Json::array())), Json());
  EXPECT_TRUE(s.run.events().empty());
  EXPECT_EQ(s.run.ok("main", "batch_rekey_files",
                     s.rekey_args(Json::array({rekey_job(src, stage + "//y.png", "image/png", "y.png")}))),
            Json());
  EXPECT_TRUE(fs::exists(s.staging / "y.png"));
  // The session is looked up before the empty list gets its quick answer, so an unknown id fails
  // even with no jobs.
  EXPECT_EQ(s.run.err("main", "batch_rekey_files", {{"jobs", Json::array()}, {"preserveSessionId", "nope"}}),
            "session_not_found");
}

// A failing job does not stop the batch. The reply is an error even though some files were
// written, so a caller must not read it as "nothing changed".
TEST(StagingRekeyHeadless, FailedSourcesAreListedAndTheOthersWritten) {
  Staged s;
  put(s.tmp / "good.bin", v4_file(s.tmp, "abc", s.src_key));
  put(s.tmp / "junk.bin", "neither format");
  put(s.tmp / "kq5.bin", "KQ\x05 an unknown version reads as legacy");
  // The good job stands last, so its file can only appear if the run went on past the three
  // failures.
  const Json jobs = Json::array({rekey_job(s.tmp / "missing.bin", s.staging / "m.png", "image/png", "m"),
                                 rekey_job(s.tmp / "junk.bin", s.staging / "j.png", "image/png", "j"),
                                 rekey_job(s.tmp / "kq5.bin", s.staging / "k.png", "image/png", "k"),
                                 rekey_job(s.tmp / "good.bin", s.staging / "g.png", "image/png", "g")});
  const std::string error = s.run.err("main", "batch_rekey_files", s.rekey_args(jobs));
  EXPECT_TRUE(error.starts_with("3件のリソース鍵付け替えに失敗:\n")) << error;
  EXPECT_NE(error.find((s.tmp / "missing.bin").string() + ": ファイル読み込みエラー: "), std::string::npos) << error;
  // The first byte pair alone does not make a chunk file: with version 5 the file takes the legacy
  // path, and there it fails to parse just like plain junk.
  for (const char* legacy : {"junk.bin", "kq5.bin"}) {
    EXPECT_NE(error.find((s.tmp / legacy).string() + ": レガシーエンベロープ parse 失敗"), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::exists(s.staging / "g.png"));
  EXPECT_FALSE(fs::exists(s.staging / "m.png"));
}

// The hold makes the timing certain: one item is parked inside the batch, the cancel arrives while
// it waits, and the release lets the batch go on and notice it.
TEST(StagingRekeyHeadless, ACancelledRunAnswersCancelled) {
  Staged s;
  fs::create_directories(s.staging / kRes);
  put(s.tmp / "v4.bin", v4_file(s.tmp, "abc", s.src_key));
  Json jobs = Json::array();
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(rekey_job(s.tmp / "v4.bin", s.staging / (kRes + std::to_string(i)), "image/png", "x"));
  }
  s.run.hook({{"hook", "fault"}, {"set", "batch.item=hold@1*1"}});
  // Sent without waiting for the reply, because the batch cannot answer until the hold is released
  // further down. The returned number picks out its reply later.
  const int call = s.run.send("main", "batch_rekey_files", s.rekey_args(jobs));
  s.run.wait_event("fault-held");
  EXPECT_EQ(s.run.ok("main", "cancel_batch_encrypt", Json::object()), Json());
  s.run.hook({{"hook", "fault"}, {"release", "batch.item"}});
  EXPECT_EQ(s.run.await(call).value("err", ""), "CANCELLED");
}

// Verification tells the wrong shapes apart, while a re-key gives one answer for both a plain
// destination and an unattached session. An id that is not registered reads the same from both.
TEST(StagingVerifyHeadless, SessionsOfTheWrongShapeAreRefusedFirst) {
  Staged s;
  fs::remove_all(s.staging);
  EXPECT_EQ(s.verify_error(), "staging_missing");
  // Each on a source folder of its own, since a folder takes one session at a time.
  fs::create_directories(s.root / "src2");
  fs::create_directories(s.root / "src3");
  const Json plain_dest = s.run.ok("main", "preserve_session_begin",
                                   begin_args(ref((s.root / "src2").string(), "nb-s", true), "nb-x", false));
  const Json unattached = s.run.ok("main", "preserve_session_begin",
                                   begin_args(ref((s.root / "src3").string(), "nb-s", true), "nb-d", true));
  // With no jobs a sound session would answer null, so an error here can only come from the
  // session check.
  const Json no_job = Json::array();
  struct Case {
    const char* name;
    std::string session;
    std::string verify_error, rekey_error;
  } cases[] = {
      {"a plain destination", plain_dest.value("sessionId", ""), "verify_dest_not_encrypted", "rekey_session_invalid"},
      {"no staging folder", unattached.value("sessionId", ""), "staging_not_registered", "rekey_session_invalid"},
      {"an unknown session", "nope", "session_not_found", "session_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.run.err("main", "preserve_verify_staging_decrypt", {{"sessionId", c.session}}), c.verify_error);
    EXPECT_EQ(s.run.err("main", "batch_rekey_files", {{"jobs", no_job}, {"preserveSessionId", c.session}}),
              c.rekey_error);
  }
}

// The path alone decides between a full check, a partial check and a skip. Every file outside the
// skipped list holds valid content for its kind, so a file sorted into the wrong group would show
// up as a failure or a wrong count.
TEST(StagingVerifyHeadless, FilesAreCheckedByTheirPlaceInTheCopy) {
  Staged s;
  const std::string blob = blob_text("content", s.dst_key);
  const std::string chunk = v4_file(s.tmp, pattern(100), s.dst_key);
  for (const char* full :
       {".kq_prismel_results", "a/b/._data/note.html", "a/b/._data/resources.json", "a/b/._data/.noteinfo",
        "a/b/._data/ab/.manifest", "a/b/._data/.manifest/x/.manifest", "a/b/._history/2024.enc"}) {
    put(s.staging / full, blob);
  }
  // The same name .manifest is a blob in other folders under ._data but a chunk file inside a res_
  // folder, so the folder outranks the name here.
  for (const char* partial : {"a/b/._data/res_0001/x.png", "a/b/._data/res_0001/.manifest"}) {
    put(s.staging / partial, chunk);
  }
  // Anything at a skipped place would fail if it were checked.
  const std::vector<std::string> skipped = {"notes.db",
                                            "a/loose",
                                            "a/b/f",
                                            "a/b/._data/note.",
                                            "a/b/._data/note.h-t",
                                            "a/b/._data/res_0001/x.png.tmp",
                                            "a/b/._data/res_00001/x.png",
                                            "a/b/._data/ab/x.png",
                                            "a/b/c/._history/x.enc",
                                            "a/b/._history/x",
                                            "a/b/._other/note.html",
                                            "a/b/._data/x.png"};
  for (const auto& skip : skipped) put(s.staging / skip, "junk");
  // A link at a skipped place is counted as skipped and is no failure. The same kind of link where
  // a note file belongs is refused, as the next test shows.
  fs::create_symlink(s.staging / "notes.db", s.staging / "a/b/._data/link.png");

  const Json stats = s.verify().value("ok", Json());
  EXPECT_EQ(count(stats, "fullVerified"), 7u);
  EXPECT_EQ(count(stats, "partialVerified"), 2u);
  // 12 listed files and two more make 14 skipped, and 7 + 2 + 14 = 23 files in total.
  EXPECT_EQ(count(stats, "skipped"), skipped.size() + 2);  // and .notebookinfo and the link
  EXPECT_EQ(count(stats, "filesTotal"), 7 + 2 + skipped.size() + 2);
  // Skipped files add no bytes. The partly checked files have just 100 bytes of content, so
  // reading header, meta and last chunk covers them whole.
  EXPECT_EQ(count(stats, "bytesRead"), 7 * blob.size() + 2 * chunk.size());
}

// Damages one thing at a time and expects the exact kind, since callers see the kind and the path
// in the error text. All cases reuse one path, so the count stays at 1.
TEST(StagingVerifyHeadless, EachBadChunkFileIsNamedWithItsKind) {
  Staged s;
  const std::string good = v4_file(s.tmp, pattern(3 * 1024 * 1024 + 5), s.dst_key);
  std::string unfinished = good;
  // Clears the mark that a finished file carries in its fourth byte; the rest of the file is
  // intact.
  unfinished[3] = '\0';
  std::string flipped = good;
  // A record has 28 bytes of nonce and tag besides its content, so the tenth byte from the end
  // belongs to the last record whatever the chunk size.
  flipped[good.size() - 10] ^= 1;  // inside the last chunk
  std::string bad_meta = v4_file(s.tmp, "x", s.dst_key);
  // The one record takes 1 + 28 = 29 bytes. Counting 40 from the end therefore lands 11 bytes
  // before it, in the tail of the meta block.
  bad_meta[bad_meta.size() - 40] ^= 1;
  std::string short_meta = good;
  // The meta length is a big-endian word ending at offset 39, and its upper bytes are zero for so
  // short a meta. 28 is the least it can be: 12 of nonce and 16 of tag.
  short_meta[39] = 12;  // meta length below 28
  const std::string path = std::string(kRes) + "x.png";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: passes
  } cases[] = {
      {"not finished", unfinished, "incomplete"},
      {"one byte extra", good + "!", "incomplete"},
      {"one byte short", good.substr(0, good.size() - 1), "incomplete"},
      {"no chunk file", "KQ\x09rest", "malformed"},
      {"meta length out of range", short_meta, "malformed"},
      {"a changed last chunk", flipped, "chunk-auth-failed"},
      {"a changed meta block", bad_meta, "auth-failed"},
      {"under the source key", v4_file(s.tmp, "abc", s.src_key), "encrypted-with-source-key"},
      {"a version-2 file under the source key", old_chunk_file(2, "abcdefghij", 4, s.src_key),
       "encrypted-with-source-key"},
      {"version 3", old_chunk_file(3, "abcdefghij", 4, s.dst_key), ""},
      {"a good file", good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(s.staging / path, c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(count(s.verify().value("ok", Json()), "partialVerified"), 1u);
    } else {
      EXPECT_EQ(s.verify_error(), "staging_verify_failed: count=1 " + c.error + ":" + path);
    }
  }

  // Plain size 0: the header, the meta and one empty record of 28 bytes.
  const std::string empty = v4_file(s.tmp, "", s.dst_key);
  put(s.staging / path, empty);
  EXPECT_EQ(count(s.verify().value("ok", Json()), "bytesRead"), empty.size());
  // Each part below removes what it put there, as a file left behind would change the next count.
  fs::remove(s.staging / path);

  // A link where a note file belongs is never followed.
  put(s.tmp / "note.html", blob_text("x", s.dst_key));
  fs::create_directories(s.staging / "a/b/._data");
  // The link's target is a valid blob under the destination key, so following it would pass. The
  // failure can only come from the link itself.
  fs::create_symlink(s.tmp / "note.html", s.staging / "a/b/._data/note.html");
  EXPECT_EQ(s.verify_error(), "staging_verify_failed: count=1 not-regular-file:a/b/._data/note.html");
  fs::remove(s.staging / "a/b/._data/note.html");

  // 25 bad files: all counted, the first five in byte order named.
  for (int i = 24; i >= 0; --i)
    put(s.staging / (std::string(kRes) + "f" + (i < 10 ? "0" : "") + std::to_string(i)), "KQ");
  // The files were made from f24 down to f00, so this order comes from sorting and not from
  // creation. The zero padding makes byte order and number order agree.
  EXPECT_EQ(s.verify_error(),
            "staging_verify_failed: count=25 malformed:a/b/._data/res_0001/f00 malformed:a/b/._data/res_0001/f01 "
            "malformed:a/b/._data/res_0001/f02 malformed:a/b/._data/res_0001/f03 malformed:a/b/._data/res_0001/f04");
  fs::remove_all(s.staging / "a");

  // The key file of the copy itself.
  put(s.staging / ".notebookinfo", "{}");
  // Trouble with the key file is reported without a count or a path, because it concerns the copy
  // as a whole and not one file in the walk.
  EXPECT_EQ(s.verify_error(), "staging_verify_failed: notebookinfo-unreadable");
  // A well-formed blob under the source key: it can be read, so the answer is a mismatch and not
  // "unreadable".
  put(s.staging / ".notebookinfo",
      json::dump(Json{{"encryption", {{"verify_blob", Json::parse(blob_text("quillmar-verify-v1", s.src_key))}}}}));
  EXPECT_EQ(s.verify_error(), "staging_verify_failed: notebookinfo-key-mismatch");
}

// The junk note would be a failure of its own. A count of 1 shows that an unlistable folder ends
// the walk without adding results for files.
TEST(StagingVerifyHeadless, AFolderThatCannotBeListedEndsTheWalk) {
  Staged s;
  put(s.staging / "a/b/._data/note.html", "junk that would fail");
  s.run.hook({{"hook", "fault"}, {"set", "preserve.verify.list=fail:13"}});
  EXPECT_EQ(s.verify_error(), "staging_verify_failed: count=1 unreadable:.");
  // Failing from the second listing on names the first folder that could not be listed.
  s.run.hook({{"hook", "fault"}, {"set", "preserve.verify.list=fail:13@2"}});
  // The staging folder is listed first and shows as "."; its one subfolder "a" is the second
  // listing.
  EXPECT_EQ(s.verify_error(), "staging_verify_failed: count=1 unreadable:a");
}

// The walk is parked at a file while a re-key runs to its end. The files may all be sound, yet the
// verification is refused, since it cannot vouch for what was written after it began.
TEST(StagingVerifyHeadless, AReKeyDuringTheWalkVoidsIt) {
  Staged s;
  put(s.tmp / "v4.bin", v4_file(s.tmp, "abc", s.src_key));
  put(s.staging / "a/b/._data/note.html", blob_text("x", s.dst_key));
  fs::create_directories(s.staging / kRes);
  s.run.hook({{"hook", "fault"}, {"set", "preserve.verify.file=hold@1*1"}});
  // Must not wait for the reply: the re-key has to run while this call is still held.
  const int verify = s.run.send("main", "preserve_verify_staging_decrypt", {{"sessionId", s.id}});
  s.run.wait_event("fault-held");
  EXPECT_EQ(s.run.ok("main", "batch_rekey_files",
                     s.rekey_args(Json::array({rekey_job(s.tmp / "v4.bin", s.staging / (std::string(kRes) + "r.png"),
                                                         "image/png", "r.png")}))),
            Json());
  s.run.hook({{"hook", "fault"}, {"release", "preserve.verify.file"}});
  EXPECT_EQ(s.run.await(verify).value("err", ""), "staging_verify_failed: staging-written-during-verify");
  // Nothing written since: the next walk passes.
  EXPECT_EQ(count(s.verify().value("ok", Json()), "partialVerified"), 1u);
}

// Calls the verifier directly, with no program or session, to reach the kept failure list and the
// optional source key.
TEST(StagingVerify, AtMostTwentyFailuresAreKeptAndNoSourceKeyMeansAuthFailed) {
  TempDir staging, tmp;
  SecretBytes key(32), other(32);
  for (int i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    other[i] = static_cast<std::uint8_t>(100 + i);
  }
  // Names f100 to f124 have equal length, so their byte order is also their number order and the
  // first failure is known.
  for (int i = 0; i < 25; ++i) put(staging / ("a/b/._data/res_0001/f" + std::to_string(100 + i)), "KQ");
  int guards = 0;
  auto stats = verify_staging_tree(staging.str(), key, std::nullopt, [&]() -> std::optional<std::string> {
    ++guards;
    return std::nullopt;
  });
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->failure_count, 25u);
  EXPECT_EQ(stats->failures.size(), 20u);
  EXPECT_EQ(stats->failures.front().rel_path, "a/b/._data/res_0001/f100");
  // The guard runs once per 64 files, starting before the first, so 25 files ask it a single time.
  EXPECT_EQ(guards, 1);

  const fs::path file = tmp / "x.kq";
  put(file, v4_file(tmp, "abc", other));
  // The same file gives two kinds. Only a caller that passes the source key can learn that the
  // file was left under it; without one the failure is a plain authentication error.
  EXPECT_EQ(verify_staging_file(file.string(), key, std::nullopt).failure, StagingVerifyFailureKind::kAuthFailed);
  EXPECT_EQ(verify_staging_file(file.string(), key, ByteView(other)).failure,
            StagingVerifyFailureKind::kEncryptedWithSourceKey);
}

// Checks that splitting the work at guard points neither loses a result nor changes the order of
// the failures.
TEST(StagingVerify, OutcomesAcrossGuardsComeInTheWalksOrder) {
  TempDir staging, tmp;
  SecretBytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  // 150 files, past two guard points: every third one sound, the rest malformed.
  const std::string good = v4_file(tmp, "abc", key);
  std::vector<std::string> bad;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    put(staging / "a/b/._data/res_0001" / name, i % 3 == 0 ? good : "KQ");
    if (i % 3 != 0) bad.push_back("a/b/._data/res_0001/" + name);
  }
  int guards = 0;
  auto stats = verify_staging_tree(staging.str(), key, std::nullopt, [&]() -> std::optional<std::string> {
    ++guards;
    return std::nullopt;
  });
  ASSERT_TRUE(stats.ok());
  // The guard is asked before files 1, 65 and 129.
  EXPECT_EQ(guards, 3);
  EXPECT_EQ(stats->partial_verified, 50u);
  // The two-byte malformed files add nothing to the bytes read; the total comes from the 50 sound
  // ones.
  EXPECT_EQ(stats->bytes_read, 50 * good.size());
  EXPECT_EQ(stats->failure_count, 100u);
  ASSERT_EQ(stats->failures.size(), 20u);
  // Every third file is sound, so the list begins f101, f102, f104. All 100 failures are counted
  // but just the first 20 are kept.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(stats->failures[i].rel_path, bad[i]);
    EXPECT_EQ(stats->failures[i].kind, StagingVerifyFailureKind::kMalformed);
  }
  // A guard that refuses before file 129 ends the walk with its reason.
  guards = 0;
  // Refuses on its third call. The guard's text becomes an error status, so the caller gets no
  // partial statistics, unlike bad files, which are reported inside a successful result.
  auto refused = verify_staging_tree(staging.str(), key, std::nullopt, [&]() -> std::optional<std::string> {
    return ++guards == 3 ? std::optional<std::string>("stop here") : std::nullopt;
  });
  EXPECT_EQ(refused.status().message(), "stop here");
}

TEST(StagingVerify, AWalkOverManyFoldersFindsEachFileOnceAndStopsAtAnUnlistableOne) {
  TempDir staging, tmp;
  SecretBytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 7);
  // Forty shards of note folders, each note with a note file, a resource and a history
  // file, and one deep chain of folders: enough folders for every walking thread to take
  // some. Every fifth note file is malformed, so the failures show the sorted order.
  const std::string good_note = blob_text("n", key);
  const std::string good_res = v4_file(tmp, "abc", key);
  std::vector<std::string> bad;
  for (int i = 0; i < 200; ++i) {
    const std::string note = "s" + std::to_string(i % 40) + "/n" + std::to_string(1000 + i);
    put(staging / note / "._data/note.html", i % 5 == 0 ? "{" : good_note);
    if (i % 5 == 0) bad.push_back(note + "/._data/note.html");
    put(staging / note / "._data/res_0001/r.png", good_res);
    put(staging / note / "._history/h.enc", good_note);
  }
  // The tree has 902 folders: the root, 40 shards, 800 for the notes (four each) and 61 in this
  // chain. The lone file at the bottom proves that the chain was followed to its end.
  fs::path deep = staging.path() / "z";
  for (int i = 0; i < 60; ++i) deep /= "d";
  put(deep / "x.txt", "skipped");
  // Sorted as text, because shards were filled in number order and s10 comes before s5 in bytes.
  std::sort(bad.begin(), bad.end());
  // The tree does not change between rounds, so equal results mean they do not depend on how the
  // threads shared the folders.
  for (int round = 0; round < 3; ++round) {
    auto stats = verify_staging_tree(staging.str(), key, std::nullopt, [] { return std::optional<std::string>(); });
    ASSERT_TRUE(stats.ok());
    // 200 notes with three files each and the one in the chain make 601. Of the 400 blobs 40 are
    // malformed, which leaves 360; with 200 resources, 1 skipped and 40 failed the sum is 601
    // again.
    EXPECT_EQ(stats->files_total, 601u);
    EXPECT_EQ(stats->skipped, 1u);
    EXPECT_EQ(stats->full_verified, 360u);
    EXPECT_EQ(stats->partial_verified, 200u);
    EXPECT_EQ(stats->failure_count, 40u);
    ASSERT_EQ(stats->failures.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(stats->failures[i].rel_path, bad[i]);
  }
  // A folder that cannot be listed, well into the walk, ends it for every thread.
  os::arm_fault_errno("preserve.verify.list", EACCES, 1, 150);
  auto stopped = verify_staging_tree(staging.str(), key, std::nullopt, [] { return std::optional<std::string>(); });
  // Disarmed before the first ASSERT, since a failed ASSERT leaves the test at once and would
  // leave the fault armed.
  os::disarm_all_faults();
  // An unlistable folder is one recorded failure in a successful result, not an error status as
  // with a refusing guard.
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->failure_count, 1u);
  ASSERT_EQ(stopped->failures.size(), 1u);
  EXPECT_EQ(stopped->failures[0].kind, StagingVerifyFailureKind::kUnreadable);
  // Which folder hits the fault depends on the threads, so the test only rules out the root, which
  // is listed first.
  EXPECT_NE(stopped->failures[0].rel_path, ".");
  // The counts stay at zero although many folders were already listed: a walk that was cut short
  // reports no partial totals that could pass for a result.
  EXPECT_EQ(stopped->files_total, 0u);
  EXPECT_EQ(stopped->full_verified + stopped->partial_verified + stopped->skipped, 0u);
}

}  // namespace
}  // namespace quillmar::preserve
