// The kernel keeps a file's pages from one open to the next only while the encrypted file
// behind it is unchanged: every read through a real mount, after changes through the
// drive and behind its back, gives the file's bytes as they are now.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "drive_fixture.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/keys/plain_spool.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

// Distinct bytes for each seed, several pages long.
std::string body(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096 + seed) % 26);
  return s;
}

class DrivePageCache : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::init_spool_root_at((tmp_.path() / "spool").string(), tmp_.str());
    note_ = tmp_.path() / "note";
    fs::create_directories(note_);
    key_ = std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
    DriveMountInputs in;
    for (const auto& [id, name, seed] : {std::tuple{"r1", "a.txt", 1u}, std::tuple{"r2", "b.txt", 2u}}) {
      const std::string text = body(kSize, seed);
      write_enc(enc(id), text);
      in.resource_metas.push_back(
          {id, name, "text/plain", text.size(), std::nullopt, std::nullopt, 1700000000000, 1700000001000});
    }
    in.note_folder = note_.string();
    in.notebook_root = tmp_.path().string();
    in.file_extension = ".enc";
    DriveShared shared;
    shared.notebook_key = key_;
    DataDirListing listing = winfsp_list_data_dir(note_.string(), 10);
    auto ctx = build_drive_context(in, listing, shared);
    ASSERT_TRUE(ctx.ok()) << ctx.status().message();
    ctx_ = std::move(*ctx);
  }
  void write_enc(const fs::path& to, const std::string& text) {
    ASSERT_TRUE(
        crypto::write_chunk_file_from_bytes(crypto::as_bytes(text), to.string(), key_->view(), "text/plain", "x").ok());
  }
  fs::path enc(const std::string& id) const { return note_ / (id + ".enc"); }
  // A new encrypted file renamed over the resource's, as a sync program would.
  void replace_enc(const std::string& id, const std::string& text) {
    write_enc(tmp_.path() / "new.enc", text);
    fs::rename(tmp_.path() / "new.enc", enc(id));
  }

  static constexpr std::size_t kSize = 300000;
  testing::TempDir tmp_;
  fs::path note_;
  std::shared_ptr<const crypto::SecretBytes> key_;
  std::unique_ptr<DriveFileSystem> ctx_;
};

TEST_F(DrivePageCache, EveryOpenReadsTheFileAsItIsNow) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  const fs::path a = enc("r1");
  const std::string cat = "cat " + m.d + "/a.txt";
  const std::string eio = "cat: " + m.at("a.txt") + ": Input/output error\n|1";
  const std::string grown = body(kSize + 70000, 4);
  const std::string same_size = body(kSize, 3);
  const std::string in_place = body(kSize, 5);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string want;  // what cat prints, and its status
  };
  const Step steps[] = {
      {"unchanged", [] {}, body(kSize, 1) + "|0"},
      {"replaced underneath by one of the same size", [&] { replace_enc("r1", same_size); }, same_size + "|0"},
      {"rewritten in place, its last-write time put back",
       [&] {
         const auto before = fs::last_write_time(a);
         const std::string inode = run("stat -c %i '" + a.string() + "'");
         write_enc(tmp_.path() / "new.enc", in_place);
         ASSERT_EQ(run("cat '" + (tmp_.path() / "new.enc").string() + "' > '" + a.string() + "'"), "|0");
         fs::last_write_time(a, before);
         ASSERT_EQ(run("stat -c %i '" + a.string() + "'"), inode);
       },
       in_place + "|0"},
      {"replaced underneath by a larger one", [&] { replace_enc("r1", grown); }, grown + "|0"},
      {"header spoilt underneath",
       [&] { ASSERT_EQ(run("printf 'XXXXXXXX' | dd of='" + a.string() + "' conv=notrunc status=none"), "|0"); }, eio},
      {"mended underneath", [&] { write_enc(a, same_size); }, same_size + "|0"},
      {"overwritten through the drive", [&] { ASSERT_EQ(run("printf fresh > " + m.d + "/a.txt"), "|0"); }, "fresh|0"},
      {"appended to through the drive", [&] { ASSERT_EQ(run("printf '!!' >> " + m.d + "/a.txt"), "|0"); }, "fresh!!|0"},
      {"emptied through the drive", [&] { ASSERT_EQ(run("truncate -s 0 " + m.d + "/a.txt"), "|0"); }, "|0"},
      {"renamed over through the drive", [&] { ASSERT_EQ(run("mv " + m.d + "/b.txt " + m.d + "/a.txt"), "|0"); },
       body(kSize, 2) + "|0"},
      {"deleted through the drive", [&] { ASSERT_EQ(run("rm " + m.d + "/a.txt"), "|0"); },
       "cat: " + m.at("a.txt") + ": No such file or directory\n|1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The first open reads the file; the second may be served from the kernel's pages.
    EXPECT_EQ(run(cat), step.want);
    EXPECT_EQ(run(cat), step.want);
  }
}

// A handle still open on the old file fills the kernel's pages with the old bytes after a
// newer open dropped them: the open after that drops them again.
TEST_F(DrivePageCache, PagesFromAHandleOnTheOldFileAreNotKept) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  const std::string cat = "cat " + m.d + "/a.txt";
  const std::string old_text = body(kSize, 1);
  const std::string new_text = body(kSize, 6);
  const int fd = ::open(m.at("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char first = 0;
  ASSERT_EQ(::pread(fd, &first, 1, 0), 1);  // the handle now holds the old encrypted file open
  replace_enc("r1", new_text);
  EXPECT_EQ(run(cat), new_text + "|0");
  // The new pages go, and the old handle reads its own file into the cache.
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  std::string seen(kSize, '\0');
  ASSERT_EQ(::pread(fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(kSize));
  EXPECT_EQ(seen, old_text);
  ::close(fd);
  EXPECT_EQ(run(cat), new_text + "|0");
  EXPECT_EQ(run(cat), new_text + "|0");
}

}  // namespace
}  // namespace quillmar::drive
