// Storing on close, deletion and the rescue as programs meet them through a real FUSE
// mount: cp, touch, appends, rm, rmdir and sed -i, with the change records read from the
// drive's queues and the rescue event from a headless host.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "drive_fixture.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/drive/drive_handles.h"
#include "quillmar/records/json.h"
#include "quillmar/records/record.h"
#include "quillmar/testsupport/command_host.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

// A notebook with one note holding "a.txt" and "doc.txt" at its root and the folder Docs;
// the drive's rescue folder and events go to a headless host's application folder.
class DriveStoreMount : public ::testing::Test {
 protected:
  void TearDown() override { m_.reset(); }
  void mount(const fs::path& notebook_root) {
    DriveMountInputs in;
    in.app_handle = host_.app.get();
    in.note_folder = book_.note.string();
    in.notebook_root = notebook_root.string();
    in.file_extension = ".enc";
    in.rescue_dir = (host_.dir.path() / "rescue").string();
    for (const auto& [id, name] : {std::pair{"r1", "a.txt"}, std::pair{"r2", "doc.txt"}}) {
      ASSERT_TRUE(book_.resource(id, "a stored text\n", name));
      in.resource_metas.push_back({id, name, "text/plain", 14, std::nullopt, std::nullopt, 1700000000000, 1700000001000});
    }
    in.resource_folders.push_back({"f1", "/Docs", std::nullopt, std::string("Docs")});
    auto ctx = drive_context(in, book_.key);
    ASSERT_TRUE(ctx);
    m_ = std::make_unique<Mounted>(tmp_.path() / "mnt", std::move(ctx));
    ASSERT_TRUE(m_->host);
  }
  DriveFileSystem& fs() { return m_->volume->context(); }
  // The change records and new files since the last call, in `seq` order, as JSON text.
  std::vector<std::string> records() {
    // A program's close may still be on its way to the store, as for any next program.
    m_->volume->settle("\\");
    auto [new_files, events] = take_drive_queues(*fs().shared.queues);
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (const auto& f : new_files) all.emplace_back(f.seq, json::to_text(f));
    for (const auto& e : events) all.emplace_back(e.seq, json::to_text(e));
    std::sort(all.begin(), all.end());
    std::vector<std::string> out;
    for (auto& [seq, text] : all) out.push_back(std::move(text));
    return out;
  }
  std::string src(const std::string& name, const std::string& body) {
    const fs::path p = tmp_.path() / "src" / name;
    put(p, body);
    return "'" + p.string() + "'";
  }

  testing::TempDir tmp_;
  const NotebookOnDisk book_{tmp_};
  // Its application folder holds the rescue folder; its output, the events.
  testing::CommandHost host_{[](shell::StateRegistry&) {}, [](shell::CommandTable&) {}};
  std::unique_ptr<Mounted> m_;
};

// The part of a record after its number.
std::string body(const std::string& record) { return record.substr(record.find(',') + 1); }

TEST_F(DriveStoreMount, ProgramsStoreChangeAndDeleteFiles) {
  mount(book_.root);
  const std::string& d = m_->d;
  std::string photo(300000, '\0');
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 7 + i / 977);

  // A new file in a folder: the folder's record, then the new resource, readable at once.
  EXPECT_EQ(run("cp " + src("photo.jpg", photo) + " " + d + "/Docs/New.jpg && cmp " + src("p2", photo) + " " + d +
                "/Docs/New.jpg"),
            "|0");
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(body(r[0]),
            R"("type":"FolderCreated","virtual_path":"/docs","parent_path":"/","display_name":"Docs",)"
            R"("ancestor_display_names":{"/docs":"Docs"}})");
  std::smatch id;
  const std::string new_file = body(r[1]);
  ASSERT_TRUE(std::regex_match(new_file, id,
                               std::regex(R"rx("virtual_path":"/docs","file_name":"New.jpg","size":300000,)rx"
                                          R"rx("mime_type":"image/jpeg","resource_id":"([0-9a-f]{8})","res_shard_num":1\})rx")))
      << r[1];
  auto header = crypto::read_chunk_file_header_at((book_.note / "res_0001" / (id[1].str() + ".enc")).string(), book_.key->view());
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->version, 4);

  // An empty new file, a copy over a resource, an append, then a deletion.
  EXPECT_EQ(run("touch " + d + "/empty.txt"), "|0");
  r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(R"("virtual_path":"/","file_name":"empty.txt","size":0,"mime_type":"text/plain")"),
            std::string::npos);
  EXPECT_EQ(run("cp " + src("other.txt", "other\n") + " " + d + "/a.txt && printf X >> " + d + "/a.txt && cat " +
                d + "/a.txt"),
            "other\nX|0");
  const std::string updated = R"("type":"FileContentUpdated","resource_id":"r1","old_name":"a.txt","old_folder":"/"})";
  EXPECT_EQ(records(), (std::vector<std::string>{R"({"seq":4,)" + updated, R"({"seq":5,)" + updated}));
  EXPECT_EQ(run("rm " + d + "/a.txt && ls " + d), "Docs\ndoc.txt\nempty.txt\n|0");
  EXPECT_EQ(records(), (std::vector<std::string>{R"({"seq":6,"type":"FileDeleted","resource_id":"r1","enc_path":)" +
                                                 json::dump((book_.note / "r1.enc").string()) +
                                                 R"(,"old_name":"a.txt","old_folder":"/"})"}));
  EXPECT_TRUE(fs::exists(book_.note / "r1.enc"));
  EXPECT_NE(run("rmdir " + d + "/Docs").find("Directory not empty"), std::string::npos);
  EXPECT_TRUE(records().empty());

  // A save by rename: sed's new file is stored before it replaces the old one.
  EXPECT_EQ(run("sed -i s/a/b/ " + d + "/doc.txt && cat " + d + "/doc.txt"), "b stored text\n|0");
  r = records();
  ASSERT_EQ(r.size(), 3u);
  std::smatch temp;
  ASSERT_TRUE(std::regex_search(r[0], temp, std::regex(R"rx("virtual_path":"/","file_name":"(sed[^"]+)")rx")))
      << r[0];
  EXPECT_NE(r[1].find(R"("type":"FileDeleted","resource_id":"r2")"), std::string::npos) << r[1];
  std::smatch id2;
  const std::string renamed = body(r[2]);
  ASSERT_TRUE(std::regex_match(renamed, id2, std::regex(R"rx("type":"FileRenamed","resource_id":"([0-9a-f]{8})",)rx"
                                                        R"rx("new_name":"doc.txt","old_name":"([^"]+)","old_folder":"/"\})rx")))
      << r[2];
  EXPECT_EQ(id2[2].str(), temp[1].str());
  EXPECT_NE(r[0].find(id2[1].str()), std::string::npos);
  EXPECT_TRUE(fs::exists(book_.note / "r2.enc"));
  EXPECT_EQ(fs().shared.cleanup_count->load(), 0u);
}

TEST_F(DriveStoreMount, AFileAboveTheMemoryLimitIsStoredFromTheSpool) {
  mount(book_.root);
  const std::string big = src("big.bin", "");
  ASSERT_EQ(run("head -c 73400320 /dev/urandom > " + big), "|0");  // 70 MiB
  EXPECT_EQ(run("cp " + big + " " + m_->d + "/big.bin && cmp " + big + " " + m_->d + "/big.bin"), "|0");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(R"("file_name":"big.bin","size":73400320)"), std::string::npos) << r[0];
  // The spool's file is gone.
  std::size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "spool")) {
    left += e.is_regular_file() && e.file_size() >= kMemoryBufferLimit ? 1 : 0;
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(DriveStoreMount, ANoteOutsideItsNotebookRescuesNewFiles) {
  mount(tmp_.path() / "elsewhere");
  EXPECT_EQ(run("cp " + src("lost.txt", "keep me") + " " + m_->d + "/Lost.txt; test -e " + m_->d + "/Lost.txt"),
            "|1");
  EXPECT_TRUE(records().empty());
  // The event names no file in plain text; its seal does.
  std::smatch event;
  const std::string out = host_.out.str();
  ASSERT_TRUE(std::regex_search(out, event, std::regex(R"rx(\{"event":"resource-encrypt-error","window":"\*","payload":(.*)\}\n)rx")))
      << out;
  auto payload = json::parse(event[1].str());
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ((*payload)["kind"], "rescued");
  EXPECT_EQ((*payload)["notebookRoot"], (tmp_.path() / "elsewhere").string());
  EXPECT_EQ(out.find("Lost.txt"), std::string::npos);
  auto open = crypto::decrypt_blob({(*payload)["sealed"]["nonce"], (*payload)["sealed"]["ciphertext"]}, book_.key->view());
  ASSERT_TRUE(open.ok());
  auto sealed = json::parse(std::string(reinterpret_cast<const char*>(open->view().data()), open->view().size()));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ((*sealed)["fileName"], "Lost.txt");
  const std::string copy = (*sealed)["path"];
  EXPECT_EQ(fs::path(copy).parent_path(), host_.dir.path() / "rescue");
  EXPECT_EQ(testing::read_file(copy), "keep me");
}

// close(2) returns before the release that stores; the next program must still see the
// stored file, each time.
TEST_F(DriveStoreMount, TheNextProgramSeesWhatTheLastOneClosed) {
  mount(book_.root);
  const std::string& d = m_->d;
  const std::string loop = "for i in $(seq 200); do "
                           "printf \"v$i\" > " + src("v", "") + "; cp " + src("v", "") + " " + d + "/c$((i % 3)).txt; "
                           "[ \"$(cat " + d + "/c$((i % 3)).txt)\" = \"v$i\" ] || echo cp$i; "
                           "sed -i \"s/a[0-9]*/a$i/\" " + d + "/doc.txt; "
                           "grep -q \"^a$i stored\" " + d + "/doc.txt || echo sed$i; "
                           "done";
  EXPECT_EQ(run(loop), "|0");
  EXPECT_EQ(fs().shared.cleanup_count->load(), 0u);
  EXPECT_EQ(host_.out.str().find("resource-encrypt-error"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::drive
