// The batch writers never write outside the folder they are confined to: a destination
// whose path below it passes through a symbolic link is refused, on the real program in
// headless mode with real notebooks, a real preservation session and real chunk files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "batch_program.h"
#include "read_fixture.h"

namespace quillmar::batch {
namespace {

using namespace quillmar::batch::test_program;
using quillmar::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string byte_text(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}

// Every entry below `dir`, links as links, with each file's bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_symlink()     ? "-> " + fs::read_symlink(it->path()).string()
               : it->is_directory() ? "<dir>"
                                    : read_file(it->path());
  }
  return out;
}

Json rekey_job(const fs::path& source, const fs::path& dest) {
  return {{"source_path", source.string()},
          {"dest_path", dest.string()},
          {"mime_type", "image/png"},
          {"original_name", "r1.png"}};
}

// A vault holding the encrypted notebook "nb" with one resource its own writer made, a
// second notebook "nb2", a session converting the first into the second, its staging
// folder, and a folder outside the vault.
struct Rekeying {
  TempDir dir;
  Program p;
  fs::path vault = dir / "vault";
  fs::path source = vault / "src";
  fs::path resources = source / "n1" / "._data" / "res_0001";
  fs::path resource = resources / "r1.png";
  fs::path staging = vault / ".pvstage_nb2_1700000000000.tmp";
  fs::path outside = dir / "outside";
  std::string plain = byte_text(3000);
  std::string session;

  Rekeying() {
    put(source / ".notebookinfo", "{}");
    fs::create_directories(resources);
    fs::create_directories(outside);
    put(dir / "r1.png", plain);
    Json job = {{"source_path", (dir / "r1.png").string()},
                {"dest_path", resource.string()},
                {"mime_type", "image/png"},
                {"original_name", "r1.png"}};
    EXPECT_EQ(p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", {job}}}).reply.value("ok", Json("x")),
              Json());
    EXPECT_TRUE(
        p.call("create_and_register_notebook_key", {{"notebookId", "nb2"}, {"password", "pw2"}}).reply.contains("ok"));
    const Json source_ref = {{"notebook_path", source.string()}, {"notebook_id", "nb"}, {"encrypted", true}};
    Outcome begun =
        p.call("preserve_session_begin", {{"source", source_ref}, {"destNotebookId", "nb2"}, {"destEncrypted", true}});
    session = begun.reply.value("ok", Json::object()).value("sessionId", "");
    EXPECT_FALSE(session.empty()) << begun.reply.dump();
    fs::create_directories(staging);
    Outcome attached = p.call("preserve_session_attach_staging", {{"sessionId", session},
                                                                  {"stagingPath", staging.string()},
                                                                  {"deviceInstallId", nullptr},
                                                                  {"direction", nullptr}});
    EXPECT_TRUE(attached.reply.contains("ok")) << attached.reply.dump();
  }
  Json rekey(const fs::path& dest) {
    return p.call("batch_rekey_files", {{"jobs", {rekey_job(resource, dest)}}, {"preserveSessionId", session}}).reply;
  }
  std::string decrypt(const fs::path& file, const std::string& notebook) {
    const fs::path out = dir / ("out-" + notebook);
    fs::remove(out);
    Json reply = p.call("decrypt_resource_to_file",
                        {{"resourcePath", file.string()}, {"notebookId", notebook}, {"outputPath", out.string()}})
                     .reply;
    return reply.contains("ok") && fs::exists(out) ? read_file(out) : "refused: " + reply.dump();
  }
};

TEST(ConfinedRekey, ALinkBelowTheStagingFolderIsRefusedAndTheSourceStaysUnderItsKey) {
  Rekeying r;
  const std::string source_bytes = read_file(r.resource);
  ASSERT_EQ(r.decrypt(r.resource, "nb"), r.plain);

  // (a) a folder of the copy that is the source notebook's resource folder; (b) one that
  // leads out of the vault.
  fs::create_directories(r.staging / "n1" / "._data");
  fs::create_directory_symlink(r.resources, r.staging / "n1" / "._data" / "res_0001");
  fs::create_directories(r.outside / "res_0001");
  fs::create_directories(r.staging / "n2" / "._data");
  fs::create_directory_symlink(r.outside, r.staging / "n2" / "._data" / "away");
  const auto outside_before = tree_of(r.outside);
  for (const fs::path& dest : {r.staging / "n1" / "._data" / "res_0001" / "r1.png",
                               r.staging / "n2" / "._data" / "away" / "res_0001" / "r1.png"}) {
    SCOPED_TRACE(dest.string());
    EXPECT_EQ(r.rekey(dest).value("err", ""), "rekey_dest_outside_staging");
    EXPECT_TRUE(read_file(r.resource) == source_bytes) << "the source file was replaced";
    EXPECT_EQ(r.decrypt(r.resource, "nb"), r.plain);
    EXPECT_EQ(tree_of(r.outside), outside_before);
  }
  EXPECT_EQ(tree_of(r.resources).size(), 1u);

  // The same session writes a real folder of the copy under the destination's key.
  const fs::path real = r.staging / "n3" / "._data" / "res_0001" / "r1.png";
  fs::create_directories(real.parent_path());
  EXPECT_EQ(r.rekey(real).value("ok", Json("x")), Json());
  EXPECT_EQ(r.decrypt(real, "nb2"), r.plain);
  EXPECT_EQ(r.decrypt(r.resource, "nb"), r.plain);
}

// A notebook with a link inside it to a folder outside the vault, and what each writer's
// destination through that link would have reached.
struct LinkedNotebook {
  TempDir dir;
  fs::path nb = dir / "vault" / "nb";
  fs::path outside = dir / "outside";
  LinkedNotebook() {
    put(nb / ".notebookinfo", "{}");
    fs::create_directories(outside / "._data" / "res_0001");
    fs::create_directories(outside / "sub");
    fs::create_directories(nb / "n1");
    fs::create_directory_symlink(outside, nb / "n1" / "away");  // a folder inside a note
    fs::create_directory_symlink(outside, nb / "linked-note");  // a whole note folder
    fs::create_directories(nb / "n2");
    fs::create_directory_symlink(outside / "._data", nb / "n2" / "._data");  // a note's data folder
  }
};

TEST(ConfinedWriters, EveryWriterRefusesADestinationThroughALinkAndWritesNothingOutside) {
  LinkedNotebook fx;
  Program p;
  const crypto::SecretBytes key = p.master_key();
  put(fx.dir / "a.txt", "copied");
  const std::string photo = png(40, 20);
  put(fx.dir / "photo.png", photo);
  // A file the migration would rewrite, reached only through links.
  put(fx.outside / "._data" / "res_0001" / "x.png",
      resources::testing::text_of(
          resources::testing::chunk_file(2, resources::testing::pattern(20), 8, key, "image/png", "x.png")));
  const auto outside_before = tree_of(fx.outside);

  auto encrypt = [&](const fs::path& dest, const std::optional<fs::path>& thumb = std::nullopt) {
    Json job = {{"source_path", (fx.dir / "photo.png").string()},
                {"dest_path", dest.string()},
                {"mime_type", "image/png"},
                {"original_name", "photo.png"}};
    if (thumb) {
      job["thumb_path"] = thumb->string();
      job["thumb_max_size"] = 16;
    }
    return p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", {job}}}).reply;
  };
  auto copy = [&](const fs::path& dest) {
    Json job = {{"source_path", (fx.dir / "a.txt").string()}, {"dest_path", dest.string()}};
    return p.call("batch_copy_files", {{"jobs", {job}}}).reply;
  };
  auto phase3 = [&](const fs::path& folder) {
    Json item = {{"dest_note_folder_path", folder.string()},
                 {"file_ext", ".html"},
                 {"source_note_path", ""},
                 {"note_content", "body"},
                 {"note_meta_json", "{}"},
                 {"resources_json", "{}"},
                 {"noteinfo_json", "{}"}};
    return p.call("migrate_phase3_batch", {{"items", {item}}, {"notebookId", "nb"}}).reply;
  };
  auto migrate = [&](const fs::path& folder) {
    return p.call("batch_migrate_resources_to_v4", {{"noteFolderPaths", {folder.string()}}, {"notebookId", "nb"}})
        .reply;
  };

  struct Case {
    std::string writer;
    Json reply;
    std::string error;  // the start of the expected error text; empty: the call answers null
  };
  const std::string outside_text = "Too many levels of symbolic links (os error 40)";
  const fs::path away = fx.nb / "n1" / "away";
  const Case cases[] = {
      {"copy into a linked folder", copy(away / "sub" / "a.txt"),
       "ディレクトリ作成エラー (" + (away / "sub").string() + "): " + outside_text},
      {"copy making folders below a link", copy(away / "new" / "deeper" / "a.txt"),
       "ディレクトリ作成エラー (" + (away / "new" / "deeper").string() + "): " + outside_text},
      {"encryption into a linked folder", encrypt(away / "._data" / "res_0001" / "p.png"),
       "1件のファイル暗号化に失敗:\n" + (fx.dir / "photo.png").string() + ": dest_refused: "},
      {"encryption into a linked note", encrypt(fx.nb / "linked-note" / "p.png"),
       "1件のファイル暗号化に失敗:\n" + (fx.dir / "photo.png").string() + ": dest_refused: "},
      {"a thumbnail through a link", encrypt(fx.nb / "n1" / "p.png", away / "sub" / "p.thumb"), ""},
      {"phase 3 into a linked note", phase3(fx.nb / "linked-note"),
       "phase3 pre-mkdir (" + (fx.nb / "linked-note" / "._data").string() + "): " + outside_text},
      {"phase 3 into a linked data folder", phase3(fx.nb / "n2"),
       "phase3 pre-mkdir (" + (fx.nb / "n2" / "._data").string() + "): " + outside_text},
      {"the migration of a linked note", migrate(fx.nb / "linked-note"), ""},
      {"the migration of a linked data folder", migrate(fx.nb / "n2"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    if (c.error.empty()) {
      EXPECT_EQ(c.reply.value("ok", Json("x")), Json()) << c.reply.dump();
    } else {
      EXPECT_THAT(c.reply.value("err", ""), StartsWith(c.error)) << c.reply.dump();
    }
    EXPECT_EQ(tree_of(fx.outside), outside_before);
  }
  // The encryption beside the refused thumbnail went where it was sent.
  EXPECT_EQ(p.decrypt(fx.nb / "n1" / "p.png", fx.dir / "out"), photo);
}

TEST(ConfinedWriters, AFileInNoNotebookIsConfinedBelowTheFoldersThatExist) {
  TempDir dir;
  Program p;
  fs::create_directories(dir / "target");
  fs::create_directories(dir / "outside");
  put(dir / "a.txt", "copied");
  // The copy makes its folders without following a link, and a name taken by a link is
  // passed over, never written through.
  fs::create_symlink(dir / "outside" / "victim", dir / "target" / "a.txt");
  Json job = {{"source_path", (dir / "a.txt").string()}, {"dest_path", (dir / "target" / "n" / "a.txt").string()}};
  Json taken = {{"source_path", (dir / "a.txt").string()}, {"dest_path", (dir / "target" / "a.txt").string()}};
  EXPECT_EQ(p.call("batch_copy_files", {{"jobs", {job, taken}}}).reply.value("ok", Json("x")), Json());
  EXPECT_EQ(read_file(dir / "target" / "n" / "a.txt"), "copied");
  EXPECT_EQ(read_file(dir / "target" / "a_1.txt"), "copied");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A destination tree that holds no notebook marker, with links into a source notebook: one
// to its root (which holds the marker) and one to a note's resource folder. Neither the copy
// nor the encryption writes through them.
TEST(ConfinedWriters, ATreeWithNoMarkerRefusesLinksIntoANotebook) {
  TempDir dir;
  Program p;
  const fs::path source = dir / "vault" / "src";
  const fs::path resources = source / "n1" / "._data" / "res_0001";
  put(source / ".notebookinfo", "{}");
  put(resources / "r1.png", "resource");
  const fs::path dest = dir / "export";
  fs::create_directories(dest / "real");
  fs::create_directory_symlink(source, dest / "to_notebook");
  fs::create_directory_symlink(resources, dest / "to_resources");
  fs::create_directory_symlink(source, dest / "real" / "deeper_link");
  put(dir / "a.txt", "copied");
  put(dir / "photo.png", png(8, 8));
  const auto source_before = tree_of(source);

  const std::string link_text = "Too many levels of symbolic links (os error 40)";
  for (const fs::path& folder :
       {dest / "to_notebook", dest / "to_resources", dest / "to_notebook" / "n1", dest / "real" / "deeper_link"}) {
    SCOPED_TRACE(folder.string());
    Json copy = {{"source_path", (dir / "a.txt").string()}, {"dest_path", (folder / "a.txt").string()}};
    EXPECT_EQ(p.call("batch_copy_files", {{"jobs", {copy}}}).reply.value("err", ""),
              "ディレクトリ作成エラー (" + folder.string() + "): " + link_text);
    Json encrypt = {{"source_path", (dir / "photo.png").string()},
                    {"dest_path", (folder / "p.png").string()},
                    {"mime_type", "image/png"},
                    {"original_name", "photo.png"}};
    EXPECT_THAT(p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", {encrypt}}}).reply.value("err", ""),
                StartsWith("1件のファイル暗号化に失敗:\n" + (dir / "photo.png").string() + ": dest_refused: "));
    EXPECT_EQ(tree_of(source), source_before);
  }
  // A real folder of the same tree is written as before.
  Json copy = {{"source_path", (dir / "a.txt").string()}, {"dest_path", (dest / "real" / "a.txt").string()}};
  EXPECT_EQ(p.call("batch_copy_files", {{"jobs", {copy}}}).reply.value("ok", Json("x")), Json());
  EXPECT_EQ(read_file(dest / "real" / "a.txt"), "copied");
}

// A vault the user keeps behind a link of their own (a documents folder on another disk):
// its notebooks are written through that link as through their real path, and a link below
// the notebook's root is still refused.
TEST(ConfinedWriters, ANotebookBehindTheUsersOwnLinkIsWritten) {
  TempDir dir;
  Program p;
  const fs::path real_docs = dir / "disk" / "Documents";
  put(real_docs / "vault" / "nb" / ".notebookinfo", "{}");
  fs::create_directories(dir / "home");
  fs::create_directory_symlink(real_docs, dir / "home" / "Documents");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", real_docs / "vault" / "nb" / "away");
  const fs::path nb = dir / "home" / "Documents" / "vault" / "nb";
  put(dir / "a.txt", "copied");
  Json copy = {{"source_path", (dir / "a.txt").string()}, {"dest_path", (nb / "n1" / "a.txt").string()}};
  EXPECT_EQ(p.call("batch_copy_files", {{"jobs", {copy}}}).reply.value("ok", Json("x")), Json());
  EXPECT_EQ(read_file(real_docs / "vault" / "nb" / "n1" / "a.txt"), "copied");
  Json away = {{"source_path", (dir / "a.txt").string()}, {"dest_path", (nb / "away" / "a.txt").string()}};
  EXPECT_THAT(p.call("batch_copy_files", {{"jobs", {away}}}).reply.value("err", ""),
              HasSubstr("Too many levels of symbolic links"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

}  // namespace
}  // namespace quillmar::batch
