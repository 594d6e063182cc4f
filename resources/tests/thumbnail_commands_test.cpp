// The thumbnail and file import commands behind the real dispatcher and runtime, over a
// key index filled directly and files in a fixture folder.
#include "quillmar/resources/thumbnail_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

#include "image_fixtures.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/base64.h"
#include "quillmar/resources/image_decode.h"
#include "quillmar/resources/resource_state.h"
#include "quillmar/resources/thumbnail_jobs.h"
#include "quillmar/testsupport/command_host.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// The fixture stores this text in the key index for notebook "nb", and open_chunk_file uses its
// decoded form. A file that opens there was therefore sealed with the key of the notebook named in
// the call.
const std::string kThumbKeyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Must stay below kThumbKeyText: globals in one source file are initialised in the order they are
// written, and this one reads the text while the program starts.
const crypto::Bytes kThumbKey = *crypto::decode_hex(kThumbKeyText);

// Each test makes its own instance, so no cancel flag or index entry carries over. The base
// receives the states to register and the command registration; the constructor body then fills
// the index through the shared state object that the commands look up. "nb" gets a good key and
// "nb-bad" a text that is not hex, which keeps an unknown notebook apart from one whose key cannot
// be read.
struct ThumbApp : quillmar::testing::CommandHost {
  ThumbApp()
      : CommandHost(
            [](shell::StateRegistry& s) {
              s.manage(std::make_shared<keys::MasterKeyBytesCache>());
              s.manage(std::make_shared<keys::NotebookKeyIndex>());
              s.manage(std::make_shared<ThumbnailCancelState>());
            },
            register_thumbnail_commands) {
    (**states.get<keys::NotebookKeyIndex>().state.lock()).entries["nb"].key_hex =
        crypto::SecretBytes::from_text(kThumbKeyText);
    (**states.get<keys::NotebookKeyIndex>().state.lock()).entries["nb-bad"].key_hex =
        crypto::SecretBytes::from_text("zz");
    // The root is made without a .cache folder, so tests that write there also show that the
    // command creates it. OrderOfRefusals uses a second folder without the marker file, and that
    // one is refused as a root.
    fs::create_directories(root());
    write_file(root() + "/.notebookinfo", "{}");
    // The picture is twice as wide as it is high, so expected sizes are easy to work out: a
    // maxSize of 400 gives 400 x 200, and 300 gives 300 x 150.
    write_file(path("photo.png"), fixtures::png(800, 400, PNG_COLOR_TYPE_RGB, 8, fixtures::solid({20, 200, 90})));
  }
  // Waiting comes first, so that a job still running keeps the faults its test armed. Faults are
  // armed through free functions and not on this object, so without the disarming they would reach
  // the next test.
  ~ThumbApp() {
    dispatcher->wait_idle();
    os::disarm_all_faults();
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string root() const { return path("nb"); }
  // Reads the flag straight from the shared state, so a test can tell that the command really
  // changed it and did not merely answer "null".
  bool cancelled() { return states.get<ThumbnailCancelState>().cancel.load(); }
};

// The chunk file's content, MIME type and name under the test key.
struct Opened {
  std::string plain, mime, name;
  std::uint64_t plain_size = 0;
};
// Reads the header and the content in two separate calls, both with the test key. It uses EXPECT
// because gtest's ASSERT cannot return from a function with a result; on failure the caller gets
// an empty Opened and its own comparisons fail as well.
Opened open_chunk_file(const std::string& path) {
  auto header = crypto::read_chunk_file_header_at(path, kThumbKey);
  EXPECT_TRUE(header.ok()) << header.status().message();
  auto file = crypto::decrypt_chunk_file_at(path, kThumbKey);
  EXPECT_TRUE(file.ok()) << file.status().message();
  if (!header.ok() || !file.ok()) return {};
  return {std::string(file->plaintext.begin(), file->plaintext.end()), header->mime, header->original_name,
          header->plain_size};
}

// The first case has two faults, a blank root and a missing source, and the root is the one
// reported. Each later step mends the fault before it: a root is given, then the source exists,
// then it decodes, until only the destination or the root folder is left to refuse.
TEST(PlainThumbnail, OrderOfRefusals) {
  ThumbApp a;
  write_file(a.path("notes.txt"), "not a picture");
  const std::string cache = a.root() + "/.cache";
  auto args = [&](const std::string& source, const std::string& dest, const std::string& root) {
    return Json{{"sourcePath", source}, {"destPath", dest}, {"maxSize", 400}, {"notebookRoot", root}};
  };
  struct Case {
    Json args;
    std::string reply;
  };
  // A root of blanks counts as no root at all. An empty destination gets the same answer as one
  // outside the root, not an error of its own.
  const Case cases[] = {
      {args(a.path("missing.png"), cache + "/t.jpg", "  \t"), "err:notebook_root_required"},
      {args(a.path("missing.png"), cache + "/t.jpg", a.root()),
       "err:ファイル読み込みエラー: No such file or directory (os error 2)"},
      {args(a.path("notes.txt"), cache + "/t.jpg", a.root()),
       "err:画像デコードエラー: the image format could not be determined"},
      {args(a.path("photo.png"), a.path("elsewhere/t.jpg"), a.root()), "err:not_under_notebook_root"},
      {args(a.path("photo.png"), "", a.root()), "err:not_under_notebook_root"},
      {args(a.path("photo.png"), a.path("plain-folder/.cache/t.jpg"), a.path("plain-folder")),
       "err:notebook_root_not_writable"},
  };
  // The folder has to exist before the loop, so that the refusal comes from what it lacks inside
  // and not from a missing folder.
  fs::create_directories(a.path("plain-folder"));
  for (const Case& c : cases) EXPECT_EQ(a.call("generate_plain_thumbnail", c.args), c.reply) << c.args.dump();
  // Nothing was made for any of them.
  EXPECT_FALSE(fs::exists(cache));
  // The destination check has to come before folders are created, or a refused path would leave
  // its parent behind.
  EXPECT_FALSE(fs::exists(a.path("elsewhere")));
  EXPECT_FALSE(fs::exists(a.path("plain-folder/.cache")));
  // The cases above send the integer 400. Written as 400.0 the number stays floating point in the
  // JSON, and it is refused while the arguments are read, even though its value is whole.
  EXPECT_EQ(a.call("generate_plain_thumbnail", {{"sourcePath", a.path("photo.png")},
                                                {"destPath", cache + "/t.jpg"},
                                                {"maxSize", 400.0},
                                                {"notebookRoot", a.root()}}),
            "err:invalid args `maxSize` for command `generate_plain_thumbnail`: invalid type: floating point `400.0`, "
            "expected u32");
}

TEST(PlainThumbnail, WritesIntoANewFolderAndLeavesNoTemporary) {
  ThumbApp a;
  const std::string dest = a.root() + "/.cache/photo_thumbs.jpg";
  ASSERT_EQ(
      a.call("generate_plain_thumbnail",
             {{"sourcePath", a.path("photo.png")}, {"destPath", dest}, {"maxSize", 400}, {"notebookRoot", a.root()}}),
      "null");
  const std::string jpeg = read_file(dest);
  // A JPEG starts with these three bytes: the start-of-image marker and the first byte of the next
  // marker.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  auto img = decode_image(jpeg);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 400u);
  EXPECT_EQ(img->height, 200u);
  EXPECT_FALSE(fs::exists(dest + ".tmp"));
  // Directly in the root passes the check too.
  EXPECT_EQ(a.call("generate_plain_thumbnail", {{"sourcePath", a.path("photo.png")},
                                                {"destPath", a.root() + "/t.jpg"},
                                                {"maxSize", 10},
                                                {"notebookRoot", a.root()}}),
            "null");
}

TEST(PlainThumbnail, AFailedRenameRemovesTheTemporary) {
  ThumbApp a;
  const std::string dest = a.root() + "/.cache/busy";
  fs::create_directories(dest + "/inside");  // a folder with content cannot be renamed over
  // The thumbnail itself can be made, so the failure comes when the finished temporary is moved
  // onto the folder. The system's error has to reach the caller even though the temporary is
  // removed on the way out.
  EXPECT_EQ(
      a.call("generate_plain_thumbnail",
             {{"sourcePath", a.path("photo.png")}, {"destPath", dest}, {"maxSize", 40}, {"notebookRoot", a.root()}}),
      "err:Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dest + ".tmp"));
  EXPECT_TRUE(fs::is_directory(dest + "/inside"));
}

TEST(PlainThumbnail, CallsForOneDestinationAllSucceed) {
  ThumbApp a;
  const std::string dest = a.root() + "/.cache/same.jpg";
  // Declared after a and dest, which the tasks capture by reference. Futures from std::async wait
  // in their destructors, so no task can outlive what it uses, even if the test ends early.
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return a.call(
          "generate_plain_thumbnail",
          {{"sourcePath", a.path("photo.png")}, {"destPath", dest}, {"maxSize", 64}, {"notebookRoot", a.root()}});
    }));
  }
  // All six must answer "null": a call that moved or deleted another call's temporary would show
  // up here as an error.
  for (auto& c : calls) EXPECT_EQ(c.get(), "null");
  EXPECT_TRUE(decode_image(read_file(dest)).ok());
  EXPECT_FALSE(fs::exists(dest + ".tmp"));
}

TEST(EncryptedThumbnail, AnswersTheJpegLengthAndWritesAChunkFile) {
  ThumbApp a;
  const std::string dest = a.path("res_th.png");
  const Json args = {{"sourcePath", a.path("photo.png")}, {"destPath", dest}, {"maxSize", 300}, {"notebookId", "nb"}};
  const std::string reply = a.call("generate_encrypted_thumbnail", args);
  const Opened o = open_chunk_file(dest);
  // The reply counts the bytes of the plain JPEG, not those of the encrypted file on disk.
  EXPECT_EQ(reply, std::to_string(o.plain.size()));
  EXPECT_EQ(o.mime, "image/jpeg");
  EXPECT_EQ(o.name, "thumbnail.jpg");
  auto img = decode_image(o.plain);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 300u);

  // Each copy changes one argument of a call that has just succeeded, so the error can only come
  // from that change.
  Json no_id = args;
  no_id.erase("notebookId");
  Json bad = args;
  bad["notebookId"] = "nb-bad";
  Json missing = args;
  missing["sourcePath"] = a.path("missing.png");
  EXPECT_EQ(a.call("generate_encrypted_thumbnail", no_id), "err:notebook_key_unresolved");
  EXPECT_EQ(a.call("generate_encrypted_thumbnail", bad), "err:invalid_master_key_format");
  EXPECT_EQ(a.call("generate_encrypted_thumbnail", missing),
            "err:ファイル読み込みエラー: No such file or directory (os error 2)");
}

TEST(EncryptedThumbnailFromEncrypted, ChunkAndOlderSources) {
  ThumbApp a;
  // Over 1 MiB of BMP pixels, so the source has two chunks.
  const std::string big = fixtures::bmp(640, 600, 24, 0, std::string(640 * 3 * 600, '\x40'));
  const std::string chunked = a.path("big.bin");
  // Rows take 640 * 3 = 1920 bytes, already a multiple of four, so 600 rows make 1,152,000 bytes
  // of pixels against 1,048,576 in 1 MiB. The assertion below keeps the test honest if the chunk
  // size ever changes.
  ASSERT_TRUE(
      crypto::write_chunk_file_from_bytes(crypto::as_bytes(big), chunked, kThumbKey, "image/bmp", "big.bmp").ok());
  ASSERT_EQ(crypto::read_chunk_file_header_at(chunked, kThumbKey)->chunk_count, 2u);
  const std::string png = read_file(a.path("photo.png"));
  // The older form nests three layers: the picture as base64 inside a JSON object, that text
  // encrypted as one blob, and the blob written out as JSON again.
  const std::string legacy_plain = json::dump(Json{{"base64", encode_base64(std::string_view(png))}});
  const auto sealed = crypto::encrypt_blob(crypto::as_bytes(legacy_plain), kThumbKey);
  write_file(a.path("old.json"), json::dump(crypto::encrypted_blob_to_value(*sealed)));

  for (const auto& [source, width] : {std::pair{chunked, 300u}, std::pair{a.path("old.json"), 300u}}) {
    // Both sources write to the same destination, so the second pass also replaces an existing
    // file.
    const std::string dest = a.path("out_th.bin");
    const std::string reply =
        a.call("generate_encrypted_thumbnail_from_encrypted",
               {{"encSourcePath", source}, {"destPath", dest}, {"maxSize", 300}, {"notebookId", "nb"}});
    const Opened o = open_chunk_file(dest);
    EXPECT_EQ(reply, std::to_string(o.plain.size())) << source;
    EXPECT_EQ(o.plain_size, o.plain.size());
    EXPECT_EQ(o.mime, "image/jpeg");
    EXPECT_EQ(o.name, "thumbnail.jpg");
    auto img = decode_image(o.plain);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->width, width);
  }
  write_file(a.path("junk.bin"), "neither format");
  const std::string junk = a.call(
      "generate_encrypted_thumbnail_from_encrypted",
      {{"encSourcePath", a.path("junk.bin")}, {"destPath", a.path("j_th")}, {"maxSize", 300}, {"notebookId", "nb"}});
  // Only the prefix is compared, so the wording of this error is free to change.
  EXPECT_EQ(junk.substr(0, 4), "err:");
  EXPECT_FALSE(fs::exists(a.path("j_th")));
}

TEST(EncryptedThumbnailFromEncrypted, CancelFlag) {
  ThumbApp a;
  const std::string dest = a.path("c_th");
  write_file(dest, "old");
  // The source is missing on purpose. With the flag set the answer is CANCELLED, and once it is
  // cleared the key and then the file are reported, which fixes the order of the three checks.
  const Json args = {{"encSourcePath", a.path("missing")}, {"destPath", dest}, {"maxSize", 300}, {"notebookId", "nb"}};
  EXPECT_EQ(a.call("cancel_thumbnail_generation", Json::object()), "null");
  EXPECT_TRUE(a.cancelled());
  EXPECT_EQ(a.call("generate_encrypted_thumbnail_from_encrypted", args), "err:CANCELLED");
  Json other = args;
  other["notebookId"] = nullptr;
  EXPECT_EQ(a.call("generate_encrypted_thumbnail_from_encrypted", other), "err:CANCELLED");  // before the key
  // The other two ignore the flag.
  EXPECT_EQ(a.call("generate_plain_thumbnail", {{"sourcePath", a.path("photo.png")},
                                                {"destPath", a.root() + "/t.jpg"},
                                                {"maxSize", 10},
                                                {"notebookRoot", a.root()}}),
            "null");
  EXPECT_EQ(read_file(dest), "old");
  // A cancelled call does not clear the flag: the second one above was still refused. It stays set
  // until this command runs.
  EXPECT_EQ(a.call("reset_thumbnail_cancel", Json::object()), "null");
  EXPECT_FALSE(a.cancelled());
  EXPECT_EQ(a.call("generate_encrypted_thumbnail_from_encrypted", other), "err:notebook_key_unresolved");
  EXPECT_EQ(a.call("generate_encrypted_thumbnail_from_encrypted", args),
            "err:ファイル読み込みエラー: No such file or directory (os error 2)");
}

TEST(EncryptedThumbnailFromEncrypted, CancelBetweenChunksWritesNothing) {
  ThumbApp a;
  const std::string big = fixtures::bmp(640, 600, 24, 0, std::string(640 * 3 * 600, '\x40'));
  const std::string source = a.path("big.bin"), dest = a.path("big_th");
  ASSERT_TRUE(
      crypto::write_chunk_file_from_bytes(crypto::as_bytes(big), source, kThumbKey, "image/bmp", "big.bmp").ok());
  write_file(dest, "old");
  int reached = 0;
  // The action runs inside the job, so the cancel command has to be served while the first call is
  // still waiting for its answer. Counting the visits sends the cancel once and shows how far the
  // job got.
  os::arm_fault_action(kThumbnailChunkPoint, [&] {
    if (++reached == 1) {
      EXPECT_EQ(a.call("cancel_thumbnail_generation", Json::object()), "null");
    }
  });
  EXPECT_EQ(a.call("generate_encrypted_thumbnail_from_encrypted",
                   {{"encSourcePath", source}, {"destPath", dest}, {"maxSize", 300}, {"notebookId", "nb"}}),
            "err:CANCELLED");
  EXPECT_EQ(reached, 1);  // chunk 0 went on; the check before chunk 1 stopped the job
  EXPECT_EQ(read_file(dest), "old");
  // Any name made of the destination, a dot and more counts as a temporary. The destination has no
  // dot after its name, so it does not match itself.
  for (const auto& e : fs::directory_iterator(a.dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("big_th.", 0), std::string::npos) << e.path();  // no temporary
  }
}

TEST(ThumbnailCommands, AFailedBlockingJobAnswersTheHandOffText) {
  ThumbApp a;
  // Armed once for the whole loop, so the fault must keep firing for all four commands.
  os::arm_fault(kThumbnailJobFault, os::FaultAction::kFail);
  const std::string src = a.path("photo.png");
  const std::pair<std::string, Json> calls[] = {
      {"encrypt_file_to_v2",
       {{"sourcePath", src},
        {"destPath", a.path("e")},
        {"mimeType", "image/png"},
        {"originalName", "p.png"},
        {"notebookId", "nb"}}},
      {"generate_plain_thumbnail",
       {{"sourcePath", src}, {"destPath", a.root() + "/t.jpg"}, {"maxSize", 10}, {"notebookRoot", a.root()}}},
      {"generate_encrypted_thumbnail",
       {{"sourcePath", src}, {"destPath", a.path("t")}, {"maxSize", 10}, {"notebookId", "nb"}}},
      {"generate_encrypted_thumbnail_from_encrypted",
       {{"encSourcePath", src}, {"destPath", a.path("t")}, {"maxSize", 10}, {"notebookId", "nb"}}},
  };
  for (const auto& [name, args] : calls) {
    const std::string reply = a.call(name, args);
    // The prefix is measured in bytes, because it holds characters of more than one byte; whatever
    // follows it is left open.
    EXPECT_EQ(reply.substr(0, std::string("err:spawn_blocking失敗: ").size()), "err:spawn_blocking失敗: ")
        << name << reply;
  }
  EXPECT_FALSE(fs::exists(a.path("e")));
  EXPECT_FALSE(fs::exists(a.path("t")));
}

TEST(EncryptFileToV2, EncryptsWithTheNotebookKey) {
  ThumbApp a;
  const std::string dest = a.path("r.bin");
  Json args = {{"sourcePath", a.path("photo.png")},
               {"destPath", dest},
               {"mimeType", "image/png"},
               {"originalName", "photo.png"},
               {"notebookId", "nb"}};
  EXPECT_EQ(a.call("encrypt_file_to_v2", args), "null");
  const Opened o = open_chunk_file(dest);
  // The import keeps the source byte for byte; a picture is not decoded or encoded again.
  EXPECT_EQ(o.plain, read_file(a.path("photo.png")));
  EXPECT_EQ(o.mime, "image/png");
  EXPECT_EQ(o.name, "photo.png");
  args["notebookId"] = "unknown";
  EXPECT_EQ(a.call("encrypt_file_to_v2", args), "err:notebook_key_unresolved");
  args["notebookId"] = "nb-bad";
  EXPECT_EQ(a.call("encrypt_file_to_v2", args), "err:invalid_master_key_format");
}

}  // namespace
}  // namespace quillmar::resources
