// The cache writer and reader through the real dispatcher, on real files.
#include "quillmar/resources/note_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "command_harness.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/platform/xattr.h"

namespace quillmar::resources {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::write_file;
using testing::CommandHarness;

// 64 hex digits, a 32-byte key. The sealed files and the key index entry for "nb" both use it, so
// they must change together.
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Whether this volume keeps user attributes, so that the mark is expected.
bool volume_takes_marks(const fs::path& dir) {
  // Tries the attribute on a throwaway file in the same folder, since support depends on the file
  // system and not on the program.
  write_file(dir / "probe", "");
  const bool ok = os::set_xattr((dir / "probe").string(), "user.quillmar.probe", "1").ok();
  fs::remove(dir / "probe");
  return ok;
}

// A failed read and an unset attribute both come out as no value, so on a volume without
// attributes the expected mark is simply nothing.
std::optional<std::string> mark_of(const fs::path& p) {
  auto v = os::get_xattr(p.string(), os::kDropboxIgnoredAttr);
  return v.ok() ? *v : std::nullopt;
}

// The reply is JSON text, so successes carry their quotes ("\"created\"") while failures start
// with err:.
std::string write(CommandHarness& h, const std::string& path, const std::string& text, bool create_only) {
  return h.call("note_cache_write", {{"path", path}, {"text", text}, {"createOnly", create_only}});
}

// Runs the cases one after another in a single harness: each sets up the cache path, writes
// through the command, then checks the answer, the content, the mark and, where the file was to be
// left alone, its modification time.
TEST(NoteCacheWrite, Cases) {
  CommandHarness h;
  const fs::path note = h.dir / "note";
  fs::create_directories(note);
  const bool marks = volume_takes_marks(h.dir.path());
  enum Before { kAbsent, kPresent, kPresentMarked, kLink, kFolder };
  struct Case {
    std::string path;  // below the temporary folder
    Before before;
    bool create_only;
    std::string text;
    std::string answer;
    std::optional<std::string> after;  // the file's content afterwards, none when absent
    bool marked;                       // carries the mark afterwards (where the volume takes it)
  };
  // The rows fix some orderings too: a bad name is reported even when the folder is missing, and
  // an overwrite keeps the mark as it was, so an unmarked file stays unmarked and only a newly
  // created one gains it.
  const Case cases[] = {
      {"note/.content_cache", kAbsent, false, "new", "\"created\"", "new", true},
      {"note/.content_cache.enc", kAbsent, true, "new", "\"created\"", "new", true},
      {"note/.content_cache", kAbsent, false, "", "\"created\"", "", true},
      {"note/.content_cache", kPresent, true, "new", "\"exists\"", "old old old", false},
      {"note/.content_cache", kPresent, false, "new", "\"written\"", "new", false},
      {"note/.content_cache", kPresentMarked, false, "new", "\"written\"", "new", true},
      {"note/.Content_Cache", kAbsent, false, "x", "err:note_cache_invalid_name", std::nullopt, false},
      {"note/.content_cache.bak", kAbsent, false, "x", "err:note_cache_invalid_name", std::nullopt, false},
      {"note/content_cache", kAbsent, false, "x", "err:note_cache_invalid_name", std::nullopt, false},
      {"gone/.content_cache", kAbsent, false, "x", "err:note_cache_folder_missing", std::nullopt, false},
      {"gone/.content_Cache", kAbsent, false, "x", "err:note_cache_invalid_name", std::nullopt, false},
      {"note/..", kAbsent, false, "x", "err:note_cache_invalid_path", std::nullopt, false},
      // A link in the cache file's place is not written through; its target stays as it was.
      {"note/.content_cache", kLink, false, "x", "err:note_cache_write_failed: ", std::nullopt, false},
      {"note/.content_cache", kLink, true, "x", "\"exists\"", std::nullopt, false},
      {"note/.content_cache", kFolder, false, "x", "err:note_cache_write_failed: ", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const fs::path p = h.dir / c.path;
    // Cases share the folder, so both cache names are cleared first; remove_all also takes a
    // folder left by an earlier case, and removes a link without touching its target.
    fs::remove_all(note / ".content_cache");
    fs::remove_all(note / ".content_cache.enc");
    write_file(h.dir / "target", "target");
    if (c.before == kPresent || c.before == kPresentMarked) write_file(p, "old old old");
    if (c.before == kPresentMarked) {
      // On a volume without attributes the first half is already true and nothing is set.
      ASSERT_TRUE(!marks || os::set_xattr(p.string(), os::kDropboxIgnoredAttr, "1").ok());
    }
    if (c.before == kLink) fs::create_symlink(h.dir / "target", p);
    if (c.before == kFolder) fs::create_directories(p);
    // Taken only for a regular file present beforehand. The link case that also answers "exists"
    // leaves the loop before the times are compared.
    const auto mtime = c.before == kPresent ? fs::last_write_time(p) : fs::file_time_type();
    const std::string answer = write(h, p.string(), c.text, c.create_only);
    // Compares just the beginning, because the note_cache_write_failed rows end where the text of
    // the system error would follow.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.path << " " << answer;
    EXPECT_EQ(read_file(h.dir / "target"), "target");
    // The target was checked above; reading through the link would show the target's content, and
    // a folder has none.
    if (c.before == kLink || c.before == kFolder) continue;
    if (c.after) {
      EXPECT_EQ(read_file(p), *c.after) << c.path;
      // The mark is expected only when the row asks for it and the volume can store it.
      EXPECT_EQ(mark_of(p), c.marked && marks ? std::optional<std::string>("1") : std::nullopt) << c.path;
    } else if (p.filename() != "..") {
      // "note/.." names the harness's own folder, which does exist, so that row is left out.
      EXPECT_FALSE(fs::exists(p)) << c.path;
    }
    if (c.answer == "\"exists\"") {
      EXPECT_EQ(fs::last_write_time(p), mtime);
    }
  }
  // The failed writes must not have created the missing parent folder.
  EXPECT_FALSE(fs::exists(h.dir / "gone"));
  EXPECT_EQ(write(h, "", "x", false), "err:note_cache_invalid_path");
  EXPECT_EQ(write(h, "/", "x", false), "err:note_cache_invalid_path");
  // createOnly has no default: leaving it out is an argument error even though the path is valid.
  EXPECT_EQ(
      h.call("note_cache_write", {{"path", (note / ".content_cache").string()}, {"text", "x"}}),
      "err:invalid args `createOnly` for command `note_cache_write`: command note_cache_write missing required key "
      "createOnly");
  // The explicit length of 15 keeps the leading NUL, which a plain C string would end at. The path
  // is refused as an argument, before the cache name is judged.
  EXPECT_EQ(
      write(h, (note / std::string("\0.content_cache", 15)).string(), "x", false).rfind("err:invalid args `path`", 0),
      0u);
}

// Eight threads write the same absent file with createOnly set; exactly one may create it and the
// other seven must find it there.
TEST(NoteCacheWrite, CreateOnlyWritersRaceForOneCreation) {
  CommandHarness h;
  const std::string p = (h.dir / ".content_cache").string();
  std::vector<std::string> answers(8);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Each thread fills its own slot of `answers`, so no lock is needed, and `i` is captured by
    // value because the loop goes on changing it. The answers are read after the joins.
    writers.emplace_back([&, i] { answers[i] = write(h, p, "text " + std::to_string(i), true); });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "\"created\""), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "\"exists\""), 7);
  // Which writer wins is open, so only the common start of the texts is checked; rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(read_file(p).rfind("text ", 0), 0u);
}

// Gives the encrypted JSON form of `plain` as the file would hold it. `key_hex` must decode to a
// usable key, as the results are dereferenced directly.
std::string sealed(const std::string& plain, const std::string& key_hex) {
  auto key = crypto::decode_hex(key_hex);
  std::string out;
  crypto::write_encrypted_blob_json(out, *crypto::encrypt_blob(crypto::as_bytes(plain), *key));
  return out;
}

// Reads one list of paths in a single batch under four notebook settings and compares the whole
// reply each time, so a file that cannot be read must not disturb its neighbours.
TEST(NoteCacheRead, Cases) {
  CommandHarness h;
  const std::string abc = R"({"version":1,"content":"abc"})";
  // Also 64 digits, so it is a well-formed key that simply differs from the one "nb" has;
  // decryption itself must fail.
  const std::string other_key(64, '7');
  const std::pair<std::string, std::string> files[] = {
      {"plain", abc},
      {"number", R"({"version":1,"content":5})"},
      {"null", R"({"content":null})"},
      {"no_content", R"({"version":1})"},
      {"array", R"(["content"])"},
      {"not_json", "content: abc"},
      {"not_utf8", "{\"content\":\"\xff\"}"},
      {"sealed", sealed(abc, kKeyHex)},
      {"sealed_other", sealed(abc, other_key)},
      {"sealed_number", sealed(R"({"content":1})", kKeyHex)},
      {"sealed_not_utf8", sealed("{\"content\":\"\xc3\"}", kKeyHex)},
      {"sealed_torn", sealed(abc, kKeyHex).substr(0, 40)},
  };
  for (const auto& [name, text] : files) write_file(h.dir / name, text);
  (**h.key_index().state.lock()).entries["nb"].key_hex = crypto::SecretBytes::from_text(kKeyHex);
  (**h.key_index().state.lock()).entries["bad"].key_hex = crypto::SecretBytes::from_text("not hex");
  // What each file gives without a key, with the notebook's key, and with a key text that
  // does not decode; "-" is null.
  struct Case {
    std::string file;
    std::string plain, keyed, bad_key;
  };
  // Plain content is given only without a key and sealed content only with the right one: once a
  // key applies, a plaintext cache reads as null. "missing" is never written, and the repeated
  // "plain" must get an entry of its own.
  const Case cases[] = {
      {"plain", "abc", "-", "-"},      {"number", "-", "-", "-"},        {"null", "-", "-", "-"},
      {"no_content", "-", "-", "-"},   {"array", "-", "-", "-"},         {"not_json", "-", "-", "-"},
      {"not_utf8", "-", "-", "-"},     {"missing", "-", "-", "-"},       {"sealed", "-", "abc", "-"},
      {"sealed_other", "-", "-", "-"}, {"sealed_number", "-", "-", "-"}, {"sealed_not_utf8", "-", "-", "-"},
      {"sealed_torn", "-", "-", "-"},  {"plain", "abc", "-", "-"},  // the same path again
  };
  Json paths = Json::array();
  for (const auto& c : cases) paths.push_back((h.dir / c.file).string());
  // Pairs a notebook id with the column of Case it should produce; the member pointer lets one
  // loop check all three columns.
  struct Mode {
    Json notebook;
    std::string Case::*column;
  };
  // An id without an entry behaves like no id, so "plain" still gives abc. "bad" has an entry
  // whose text is no key, and that gives null even for the plain file.
  const Mode modes[] = {
      {Json(), &Case::plain}, {"unknown", &Case::plain}, {"nb", &Case::keyed}, {"bad", &Case::bad_key}};
  for (const auto& m : modes) {
    Json args = {{"cachePaths", paths}};
    // With a null Json the key is left out of the arguments altogether; an explicit null is tried
    // further down.
    if (!m.notebook.is_null()) args["notebookId"] = m.notebook;
    const std::string reply = h.call("batch_read_note_cache", args);
    Json expected = Json::array();
    // Entries are expected in the order of the request, and `error` stays null even for files that
    // give no content.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string& want = cases[i].*(m.column);
      expected.push_back(
          {{"cache_path", paths[i]}, {"content", want == "-" ? Json() : Json(want)}, {"error", nullptr}});
    }
    EXPECT_EQ(Json::parse(reply), expected) << m.notebook.dump();
  }
  EXPECT_EQ(h.call("batch_read_note_cache", {{"cachePaths", Json::array()}, {"notebookId", "nb"}}), "[]");
  // Compared as text and not parsed, so this also fixes the order of the reply's keys.
  EXPECT_EQ(h.call("batch_read_note_cache",
                   {{"cachePaths", Json::array({(h.dir / "plain").string()})}, {"notebookId", nullptr}}),
            "[{\"cache_path\":" + Json((h.dir / "plain").string()).dump() + ",\"content\":\"abc\",\"error\":null}]");
  // Comes last because the calls above need the lock. A poisoned index fails the whole batch with
  // one error instead of giving null entries.
  h.key_index().state.poison();
  EXPECT_EQ(h.call("batch_read_note_cache", {{"cachePaths", paths}, {"notebookId", "nb"}}),
            "err:mutex poisoned: NotebookKeyIndex");
}

}  // namespace
}  // namespace quillmar::resources
