// The downloaded package against a loopback plain-http server: the size limit ends the
// transfer and leaves no file, the signature's trusted comment must name the offered
// version, and the file check reads hashed signatures in pieces.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "quillmar/platform/file_handle.h"
#include "quillmar/records/base64.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/update_keys.h"
#include "quillmar/updater/minisign.h"
#include "quillmar/updater/updater.h"

namespace quillmar::updater {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::fake_debian_package;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::UpdateKeys;
using quillmar::testing::write_file;

// The byte limit that settings() gives the updater. The tests serve bodies of 65536 and 65537
// bytes, on either side of it.
constexpr std::uint64_t kLimit = 64 * 1024;

// Built on the first call and shared by the tests that follow. A key name must mean the same key
// in sign and in public_key, or no signature here would match.
UpdateKeys& keys() {
  static UpdateKeys* k = new UpdateKeys();
  return *k;
}

// The accepted comments name the version in a tab-separated "version:" or "file:" field. The match
// has to be exact, so one trailing space is enough for a refusal, and a right field does not make
// up for a second one that names another version.
TEST(TrustedVersion, TheCommentMustNameTheOfferedVersionAndNoOther) {
  struct Case {
    const char* comment;
    bool ok;
  } cases[] = {
      {"version:9.9.9", true},
      {"timestamp:1797496940\tfile:quillmar_9.9.9_amd64.deb\thashed", true},  // minisign's own, of the .deb
      {"file:quillmar_9.9.9_amd64.deb\tversion:9.9.9", true},
      {"v0.0.1-old", false},
      {"release", false},
      {"9.9.9", false},
      {"version:0.0.1", false},
      {"version:9.9.9\tversion:0.0.1", false},
      {"version:9.9.9\tfile:quillmar_0.0.1_amd64.deb", false},
      {"version:9.9.9.1", false},
      {"version:9.9.9 ", false},
      {"version: 9.9.9", false},
      {"timestamp:1\tfile:quillmar_9.9.9_amd64.deb.minisig", false},
      {"timestamp:1\tfile:quillmar_9.9.9.deb", false},
      {"timestamp:1\tfile:quillmar_9.9.9_amd64_x.deb", false},
      {"timestamp:1\tfile:_9.9.9_amd64.deb", false},
  };
  for (const auto& c : cases) {
    Status st = check_trusted_version(c.comment, "9.9.9");
    EXPECT_EQ(st.ok(), c.ok) << c.comment;
    if (!c.ok) {
      EXPECT_TRUE(st.IsCorruption()) << c.comment;
      EXPECT_NE(st.message().find(std::string("\"") + c.comment + "\" does not name the offered version 9.9.9"),
                std::string::npos)
          << st.message();
    }
  }
}

// Checks a file through its open handle. A match answers the trusted comment, while a flipped bit,
// an added byte or a signature by another key must come back as corruption.
TEST(MinisignFile, ChecksAnOpenFileAndAnswersItsComment) {
  TempDir dir;
  std::string data(200 * 1024 + 7, '\0');
  // Without the i / 251 term the pattern would repeat every 256 bytes, and blocks taken from
  // different offsets could look the same.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 251);
  const std::string key = keys().public_key("a");
  // Each call writes the content anew and opens the file again, so no read position carries over
  // from the call before. The file object lives until the lambda returns, which keeps the native
  // handle valid during the check.
  auto verify = [&](const std::string& content, const std::string& sig) {
    write_file(dir / "f", content);
    auto file = os::File::open((dir / "f").string(), os::File::Access::kRead);
    EXPECT_TRUE(file.ok());
    return verify_minisign_file(file->native(), sig, key);
  };
  // The hashed and the legacy form are held to the same results, since a caller cannot tell from
  // the answer which one was used.
  for (bool legacy : {false, true}) {
    const std::string sig = keys().sign(data, "a", "version:1.2.3", legacy);
    auto good = verify(data, sig);
    ASSERT_TRUE(good.ok()) << good.status().message();
    EXPECT_EQ(*good, "version:1.2.3");
    std::string flipped = data;
    flipped[flipped.size() - 2] ^= 1;  // in the last piece
    EXPECT_TRUE(verify(flipped, sig).status().IsCorruption()) << legacy;
    // The signed bytes are all there, followed by one more, so the check has to reach the end of
    // the file to notice.
    EXPECT_TRUE(verify(data + "x", sig).status().IsCorruption()) << legacy;
    EXPECT_TRUE(verify(data, keys().sign(data, "b", "version:1.2.3", legacy)).status().IsCorruption()) << legacy;
  }

  // A legacy signature needs the whole file in memory: past the limit it is refused unread
  // further (a sparse file, no disk taken).
  {
    auto big = os::File::create_new((dir / "big").string(), os::File::Access::kReadWrite);
    ASSERT_TRUE(big.ok());
    ASSERT_EQ(big->truncate(kLegacySignedLimit + 1), 0);
    // The signature is over "x" and could not match this file anyway. Looking for "legacy" in the
    // message is what shows that the size was refused, not the content.
    auto refused = verify_minisign_file(big->native(), keys().sign("x", "a", "version:1.2.3", true), key);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("legacy"), std::string::npos) << refused.status().message();
  }

  // The comment is signed too: one changed after signing is refused.
  auto text = decode_base64(keys().sign(data, "a", "version:1.2.3"));
  ASSERT_TRUE(text.ok());
  std::string s(text->begin(), text->end());
  // Both strings have 13 characters, so only the comment's text changes. The data and its own
  // signature still agree, and the refusal has to come from the signature over the comment.
  s.replace(s.find("version:1.2.3"), 13, "version:9.9.9");
  auto forged = verify(data, encode_base64(s));
  EXPECT_NE(forged.status().message().find("trusted comment"), std::string::npos) << forged.status().message();
}

// Serves a release document, a package and an endless body over loopback http. The handlers read
// path, package, signature and notes when a request arrives, on the server's thread and without a
// lock, so a test may change them only between calls to the updater.
class UpdatePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The document is put together on each request, after the port is known. The values are pasted
    // in unescaped, so notes and path must hold no quote or backslash.
    server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"9.9.9","notes":")" + notes + R"(","url":")" + base() + path +
                          R"(","signature":")" + signature + R"("})",
                      "application/json");
    });
    server.Get("/pkg.deb", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    // No length announced, and no end: only the client can stop it.
    server.Get("/endless.deb", [](const httplib::Request&, httplib::Response& res) {
      // Sends pieces of 16 KiB until write fails, which happens once the client has closed the
      // connection; the false result then ends the provider.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        static const std::string piece(16 * 1024, 'x');
        return sink.write(piece.data(), piece.size());
      });
    });
    // Binding first gives the port before the thread starts. The loop below waits until the server
    // runs, so that neither a request nor the stop() in TearDown comes too early.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server.stop();
    thread.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A folder below the temporary one that the fixture does not create, so a test can see whether a
  // download leaves it behind.
  fs::path download_dir() const { return spool / "u"; }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = base() + "/latest.json";
    s.public_key = keys().public_key("a");
    s.allow_loopback_http = true;
    s.current_version = "0.1.13";
    s.download_dir = download_dir().string();
    s.max_package_bytes = kLimit;
    s.helper_prefix = {"helper"};
    return s;
  }

  // Offers the package and downloads it; the handle and the download's outcome.
  std::pair<std::uint64_t, Status> offer_and_download(Updater& u) {
    auto offer = u.check({});
    EXPECT_TRUE(offer.ok() && !offer->is_null()) << offer.status().message();
    // A null offer has no "rid" to read, so the caller gets handle 0 with an error and fails on
    // its own check of the status.
    if (!offer.ok() || offer->is_null()) return {0, Status::Error("no offer")};
    std::uint64_t rid = (*offer)["rid"];
    return {rid, u.download(rid, 10000)};
  }

  // A missing folder counts as no files; without the exists() test the directory iterator would
  // throw.
  std::vector<std::string> files_left() const {
    std::vector<std::string> names;
    if (fs::exists(download_dir()))
      for (const auto& e : fs::directory_iterator(download_dir())) names.push_back(e.path().filename());
    return names;
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string path = "/pkg.deb", package, signature, notes;
  TempDir spool;
};

// Covers both ways past the limit: a length announced too large, and a body without a length that
// grows too long. The same updater then takes a package of exactly the limit, so a refused
// transfer must not spoil the next one.
TEST_F(UpdatePackage, PastTheLimitTheTransferEndsAndNoFileStays) {
  Updater u(settings());
  const std::string deb = fake_debian_package();
  // Pads the package to 65537 bytes, one past the limit, and keeps its beginning intact. The
  // package must be no longer than that, or the unsigned subtraction would wrap.
  const std::string over = deb + std::string(kLimit + 1 - deb.size(), 'p');
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/pkg.deb", "the server announces " + std::to_string(kLimit + 1) + " bytes, more than the limit of " +
                       std::to_string(kLimit) + " bytes"},
      {"/endless.deb", "the answer is longer than the limit of " + std::to_string(kLimit) + " bytes"},
  };
  for (const auto& c : cases) {
    path = c.path;
    package = over;
    // The signature fits the oversized body, so for /pkg.deb the size is the only thing left to
    // refuse.
    signature = keys().sign(over, "a", "version:9.9.9");
    auto [rid, st] = offer_and_download(u);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    EXPECT_EQ(files_left(), std::vector<std::string>{}) << c.path;
    EXPECT_FALSE(fs::exists(download_dir())) << "the folder the download made goes with it";
    // install needs a completed download, so the handle of a refused transfer must not lead to a
    // started helper.
    EXPECT_FALSE(u.install(rid, nullptr, [](const auto&) { return Status::Ok(); }).ok());
  }

  // Up to the limit itself, the package is taken.
  path = "/pkg.deb";
  package = over.substr(0, kLimit);
  // Cutting the body to 65536 bytes changed its content, so it needs a new signature. Success here
  // shows that the limit itself is still allowed.
  signature = keys().sign(package, "a", "version:9.9.9");
  auto [rid, st] = offer_and_download(u);
  ASSERT_TRUE(st.ok()) << st.message();
  auto argv = u.install(rid, nullptr, [](const auto&) { return Status::Ok(); });
  ASSERT_TRUE(argv.ok()) << argv.status().message();
  // The helper prefix in settings() has one entry, which puts the package path at index 1.
  EXPECT_EQ(read_file((*argv)[1]), package);

  // The release document has a limit of its own.
  notes = std::string(std::size_t{4} << 20, 'n');
  auto long_document = u.check({});
  ASSERT_FALSE(long_document.ok());
  EXPECT_NE(long_document.status().message().find("more than the limit of 4194304 bytes"), std::string::npos)
      << long_document.status().message();
}

// Each package here is signed with the right key, so the trusted comment alone decides between
// refusal and success.
TEST_F(UpdatePackage, TheSignatureMustNameTheOfferedVersion) {
  Updater u(settings());
  package = fake_debian_package();
  for (const char* comment : {"v0.0.1-old", "version:0.0.1", "release", "timestamp:1\tfile:quillmar_0.0.1_amd64.deb"}) {
    signature = keys().sign(package, "a", comment);
    auto [rid, st] = offer_and_download(u);
    ASSERT_FALSE(st.ok()) << comment;
    EXPECT_NE(st.message().find("does not name the offered version 9.9.9"), std::string::npos) << st.message();
    EXPECT_EQ(files_left(), std::vector<std::string>{}) << comment;
    EXPECT_FALSE(u.install(rid, nullptr, [](const auto&) { return Status::Ok(); }).ok()) << comment;
  }

  for (const char* comment : {"version:9.9.9", "timestamp:1\tfile:quillmar_9.9.9_amd64.deb\thashed"}) {
    signature = keys().sign(package, "a", comment);
    auto [rid, st] = offer_and_download(u);
    ASSERT_TRUE(st.ok()) << comment << ": " << st.message();
    ASSERT_EQ(files_left().size(), 1u) << comment;
    const fs::path kept = download_dir() / files_left()[0];
    // Readable and writable by the owner alone, so no other user can swap the package between its
    // check and its installation.
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(kept), package);
    // A second download takes the first one's place; closing the handle removes it.
    ASSERT_TRUE(u.download(rid, 10000).ok());
    ASSERT_EQ(files_left().size(), 1u) << comment;
    EXPECT_TRUE(u.close(rid));
    EXPECT_EQ(files_left(), std::vector<std::string>{}) << comment;
  }
}

}  // namespace
}  // namespace quillmar::updater
