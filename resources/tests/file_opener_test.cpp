// Opening a note's file in the desktop's program from the file viewer: through the dispatcher
// and the headless host's opener (its log line), the store confinement by canonical path, the
// type list, the private spool copy of an encrypted resource and its removal, and the
// desktop opener with a stand-in xdg-open first on PATH receiving the path as one argument.
#include "quillmar/resources/file_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/opener.h"
#include "quillmar/testsupport/wait.h"
#include "read_fixture.h"
#include "xdg_open_stub.h"

namespace quillmar::resources {
namespace {

using namespace testing;  // NOLINT: the fixture's names
using quillmar::testing::read_file;
using quillmar::testing::write_file;

class FileOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spool and temp folders are placed inside the test's own directory, so the spool listings
    // below see only this test's copies.
    keys::init_spool_root_at((a.dir / "spool").string(), (a.dir / "temp").string());
    fs::create_directories(a.dir / "temp");
    fs::create_directories(note / "resources" / "docs");
    fs::create_directories(note / "._data" / "res_0001");
    fs::create_directories(a.dir / "vault" / "NB2" / "shard_0001" / "m" / "resources");
    fs::create_directories(a.dir / "elsewhere");
    // Only "nb" and "nb2" are registered here. Tests use "unknown", "locked" and "nb-bad" as
    // unregistered notebooks, and one later registers "locked" itself.
    ASSERT_TRUE(folders::register_notebook_root(a.roots(), "nb", root.string()).ok());
    ASSERT_TRUE(folders::register_notebook_root(a.roots(), "nb2", (a.dir / "vault" / "NB2").string()).ok());
    // A real 700-byte chunk file, so the encrypted tests can compare the decrypted copy byte for
    // byte.
    ASSERT_TRUE(
        crypto::write_chunk_file_from_bytes(pattern(700), resource.string(), kKey, "application/pdf", "r.pdf").ok());
  }

  // Returns the command's reply together with what the headless opener logged. An empty second
  // part means that nothing was opened.
  std::pair<std::string, std::string> open(const Json& args) {
    return call_logging_opens(a, "open_resource_in_default_app", args);
  }
  std::vector<std::string> plain_spools() { return plain_spool_files(a.dir / "spool"); }

  // The paths below are each built from the member above them, so this declaration order must be
  // kept.
  ReadApp a;
  fs::path root = a.dir / "vault" / "NB";
  fs::path note = root / "shard_0001" / "n1";
  fs::path resource = note / "._data" / "res_0001" / "r1.dat";
};

TEST(OutsideOpenableName, Extensions) {
  // Case does not matter and only the last extension counts, so "a.b.jpeg" passes.
  for (const char* yes : {"a.pdf", "A.PDF", "x/y.png", "a.b.jpeg", "clip.MKV", "s.flac", "d.svg"}) {
    EXPECT_TRUE(is_outside_openable_name(yes)) << yes;
  }
  // "a.pdf.sh" is judged by its last extension, and ".pdf" is a hidden file's name without an
  // extension. In "a.pdf/.." the last component is "..", so the earlier part does not help.
  for (const char* no : {"a", ".pdf", "run.sh", "app.desktop", "a.exe", "a.pdf.sh", "a.html", "a.jar", "a.", "", "/",
                         "a.pdf/..", "a.p\xff"}) {
    EXPECT_FALSE(is_outside_openable_name(no)) << no;
  }
}

TEST_F(FileOpener, PlainModeOpensOnlyAFileOfTheNotebooksStore) {
  write_file(note / "resources" / "docs" / "Report 1.PDF", "%PDF-1.4");
  write_file(note / "resources" / "run.sh", "#!/bin/sh\n");
  write_file(note / "beside.pdf", "%PDF-1.4");
  write_file(a.dir / "vault" / "NB2" / "shard_0001" / "m" / "resources" / "other.pdf", "%PDF-1.4");
  write_file(a.dir / "elsewhere" / "out.pdf", "%PDF-1.4");
  // Two ways out of the store that look local by name: a linked folder and a linked file. The
  // directory named folder.pdf passes the type list, so only the check for a regular file can
  // refuse it.
  fs::create_directory_symlink(a.dir / "elsewhere", note / "resources" / "link");
  fs::create_symlink(a.dir / "elsewhere" / "out.pdf", note / "resources" / "out-link.pdf");
  fs::create_directories(note / "resources" / "folder.pdf");
  // Resolved only now because fs::canonical needs the file to exist. The opener must receive this
  // form and not the path as sent.
  const std::string canonical = fs::canonical(note / "resources" / "docs" / "Report 1.PDF").string();
  struct Case {
    std::string notebook;
    fs::path path;
    std::string reply, opened;
  };
  // The first path contains ".." but resolves inside the store, so it opens. Five ".." steps from
  // resources lead through n1, shard_0001, NB and vault to the test folder, so that path is
  // refused. beside.pdf shows that the notebook's root is wider than its store. The root itself
  // has no listed extension, yet it is reported as outside, so location is checked before type.
  const Case cases[] = {
      {"nb", note / "resources" / "docs" / ".." / "docs" / "Report 1.PDF", "null",
       "[headless] open " + canonical + "\n"},
      {"nb", note / "resources" / "run.sh", "err:open_file_type_refused", ""},
      {"nb", note / "beside.pdf", "err:open_file_outside_store", ""},
      {"nb", note / "resources" / "link" / "out.pdf", "err:open_file_outside_store", ""},
      {"nb", note / "resources" / "out-link.pdf", "err:open_file_outside_store", ""},
      {"nb", note / "resources" / ".." / ".." / ".." / ".." / ".." / "elsewhere" / "out.pdf",
       "err:open_file_outside_store", ""},
      {"nb", a.dir / "vault" / "NB2" / "shard_0001" / "m" / "resources" / "other.pdf", "err:open_file_outside_store",
       ""},
      {"nb", note / "resources" / "folder.pdf", "err:open_file_not_a_file", ""},
      {"nb", note / "resources" / "missing.pdf", "err:open_file_unresolved: No such file or directory (os error 2)",
       ""},
      {"unknown", note / "resources" / "docs" / "Report 1.PDF", "err:open_file_not_registered", ""},
      {"nb", root, "err:open_file_outside_store", ""},
  };
  for (const Case& c : cases) {
    auto [reply, opened] = open({{"mode", "plain"}, {"notebookId", c.notebook}, {"path", c.path.string()}});
    EXPECT_EQ(reply, c.reply) << c.path;
    EXPECT_EQ(opened, c.opened) << c.path;
  }
  // A NUL byte in the path is refused before any file is looked at.
  auto [nul_reply, nul_opened] =
      open({{"mode", "plain"}, {"notebookId", "nb"}, {"path", canonical + std::string(1, '\0') + "x"}});
  // Only the prefix is checked, so this test does not fix the wording of the refusal.
  EXPECT_EQ(nul_reply.rfind("err:", 0), 0u) << nul_reply;
  EXPECT_EQ(nul_opened, "");
  // Modes are matched with exact case, and the refused value is echoed in the error.
  EXPECT_EQ(open({{"mode", "Plain"}, {"notebookId", "nb"}, {"path", canonical}}).first,
            "err:open_file_unknown_mode: Plain");
}

TEST_F(FileOpener, EncryptedModeOpensAPrivateCopyThatGoesWithTheKey) {
  auto [reply, opened] =
      open({{"mode", "encrypted"}, {"notebookId", "nb"}, {"path", resource.string()}, {"outputName", "Report.PDF"}});
  ASSERT_EQ(reply, "null");
  auto spools = plain_spools();
  ASSERT_EQ(spools.size(), 1u);
  // The copy takes its extension from outputName, in lower case, so that the desktop can choose a
  // program by type.
  EXPECT_EQ(fs::path(spools[0]).extension(), ".pdf");
  EXPECT_EQ(read_file(spools[0]), text_of(pattern(700)));
  // The opener is given the decrypted copy, not the encrypted resource.
  EXPECT_EQ(opened, "[headless] open " + fs::canonical(spools[0]).string() + "\n");
  // Mode 0600 on the file and 0700 on its folder: the copy is plaintext, so other users must get
  // neither its content nor its name.
  EXPECT_EQ(fs::status(spools[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(a.dir / "spool").permissions() & fs::perms::all, fs::perms::owner_all);
  // Dropping the notebook's spools removes the copy. It has to happen before the table below,
  // whose rows each expect an empty spool.
  keys::discard_notebook_spools("nb");
  EXPECT_TRUE(plain_spools().empty());

  // These are copies of a file that decrypts properly, so a refusal can only come from where they
  // lie. The link sits in the right folder but points out of it, and resources is not where
  // encrypted files are accepted from.
  write_file(a.dir / "elsewhere" / "r.dat", read_file(resource));
  fs::create_symlink(a.dir / "elsewhere" / "r.dat", note / "._data" / "res_0001" / "out.dat");
  write_file(note / "resources" / "plain.dat", read_file(resource));
  struct Case {
    Json args;
    std::string reply;
  };
  const std::string path = resource.string();
  // "noext" is refused although the chunk file's own header names r.pdf, so the requested name
  // decides the type. In the "nb2" row the path belongs to the other notebook, which must not open
  // it.
  const Case cases[] = {
      {{{"notebookId", "nb"}, {"path", path}}, "err:open_file_output_name_required"},
      // The type is looked at before the key or the file.
      {{{"notebookId", "locked"}, {"path", "/nowhere"}, {"outputName", "tool.sh"}}, "err:open_file_type_refused"},
      {{{"notebookId", "nb"}, {"path", path}, {"outputName", "noext"}}, "err:open_file_type_refused"},
      {{{"notebookId", "nb"}, {"path", (a.dir / "elsewhere" / "r.dat").string()}, {"outputName", "a.pdf"}},
       "err:open_file_outside_store"},
      {{{"notebookId", "nb"}, {"path", (note / "._data" / "res_0001" / "out.dat").string()}, {"outputName", "a.pdf"}},
       "err:open_file_outside_store"},
      {{{"notebookId", "nb"}, {"path", (note / "resources" / "plain.dat").string()}, {"outputName", "a.pdf"}},
       "err:open_file_outside_store"},
      {{{"notebookId", "nb2"}, {"path", path}, {"outputName", "a.pdf"}}, "err:open_file_outside_store"},
      {{{"notebookId", "nb-bad"}, {"path", path}, {"outputName", "a.pdf"}}, "err:open_file_not_registered"},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["mode"] = "encrypted";
    auto [r, o] = open(args);
    EXPECT_EQ(r, c.reply) << json::dump(args);
    EXPECT_EQ(o, "") << json::dump(args);
    EXPECT_TRUE(plain_spools().empty()) << json::dump(args);
  }
  // A notebook whose key is gone: the spool file made for it is removed again.
  ASSERT_TRUE(folders::register_notebook_root(a.roots(), "locked", root.string()).ok());
  auto [r, o] = open({{"mode", "encrypted"}, {"notebookId", "locked"}, {"path", path}, {"outputName", "a.pdf"}});
  EXPECT_EQ(r, "err:notebook_key_unresolved");
  EXPECT_EQ(o, "");
  EXPECT_TRUE(plain_spools().empty());
}

// The desktop opener: xdg-open found on PATH, started with the one canonical path as one
// argument, spaces and a leading quote kept as they are (no shell in between).
TEST_F(FileOpener, DesktopOpenerStartsXdgOpenWithThePathAsOneArgument) {
  testing::XdgOpenStub xdg_open(a.dir / "xdg-open-stub");
  const fs::path& record = xdg_open.record();
  // The name holds spaces, a semicolon, a command substitution and a lone quote, each of which a
  // shell would interpret or stumble over.
  const fs::path odd = note / "resources" / "a b; $(touch x) 'q.pdf";
  write_file(odd, "%PDF-1.4");
  // Calls the function directly with the desktop launcher, since the app's dispatcher goes to the
  // headless opener.
  Status st = open_plain_resource_file(a.roots(), "nb", odd.string(), os::open_with_default);
  ASSERT_TRUE(st.ok()) << st.message();
  // The program runs as a separate process, so the test waits for its record before reading it.
  quillmar::testing::wait_until([&] { return fs::exists(record); });
  EXPECT_EQ(read_file(record), fs::canonical(odd).string() + "\n");
  EXPECT_FALSE(fs::exists(note / "resources" / "x"));

  // xdg-open's own failure reaches the caller, whom the page answers with its "could not open".
  for (const auto& [code, why] : {std::pair<int, std::string>{3, "no program to open it was found"},
                                  std::pair<int, std::string>{4, "the action failed"}}) {
    // Each exit code gets its own stub folder and record, so one round cannot read another's. The
    // newer stub has to be found before the outer one, which is still in scope.
    testing::XdgOpenStub refusing(a.dir / ("xdg-open-stub-" + std::to_string(code)), code);
    EXPECT_EQ(open_plain_resource_file(a.roots(), "nb", odd.string(), os::open_with_default).message(),
              "open_file_launch_failed: xdg-open failed (exit code " + std::to_string(code) + "): " + why);
    // No wait is needed here: the exit code is already in the reply, so the program has finished.
    EXPECT_EQ(read_file(refusing.record()), fs::canonical(odd).string() + "\n");
  }

  // A launcher that cannot start anything. Its message must come through unchanged behind the same
  // prefix as a failing exit code.
  const Launcher failing = [](const std::string&) { return Status::Error("No such file or directory (os error 2)"); };
  EXPECT_EQ(open_plain_resource_file(a.roots(), "nb", odd.string(), failing).message(),
            "open_file_launch_failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quillmar::resources
