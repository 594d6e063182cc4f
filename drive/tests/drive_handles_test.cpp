// Open, read and close on a note's namespace: first as plain operations on the drive
// context, then through a real FUSE mount with ordinary programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "drive_fixture.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/drive/drive_contents.h"
#include "quillmar/drive/drive_volume.h"
#include "quillmar/fuse/fuse_mounter.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// A note folder with "b.txt" (3.5 MiB) at the root and "Docs\small.txt" beside the
// folder "Docs", each encrypted under one notebook key.
class DriveHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::init_spool_root_at((tmp_.path() / "spool").string(), tmp_.str());
    note_ = tmp_.path() / "note";
    fs::create_directories(note_);
    key_ = std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
    big_ = pattern(3 * kMiB + kMiB / 2);
    add("r1", "b.txt", std::nullopt, big_);
    add("r2", "small.txt", std::string("/Docs"), "hello");
    add("r3", "a", std::nullopt, "lower");
    add("r4", "empty.txt", std::nullopt, "");
    in_.resource_folders.push_back({"f2", "/A", std::nullopt, std::string("A")});
    for (int i = 0; i < 2000; ++i) {
      in_.resource_metas.push_back({"m" + std::to_string(i), "f" + std::to_string(i) + ".txt", "text/plain", 1,
                                    std::string("/many"), std::nullopt, std::nullopt, std::nullopt});
    }
    build();
  }

  void add(const std::string& id, const std::string& name, std::optional<std::string> folder, const std::string& body) {
    write_enc(id, body);
    records::ResourceMeta meta{id,           name,          "text/plain", body.size(), std::move(folder),
                               std::nullopt, 1700000000000, 1700000001000};
    in_.resource_metas.push_back(meta);
  }
  void write_enc(const std::string& id, const std::string& body) {
    ASSERT_TRUE(
        crypto::write_chunk_file_from_bytes(crypto::as_bytes(body), enc(id), key_->view(), "text/plain", "x").ok());
  }
  std::string enc(const std::string& id) { return (note_ / (id + ".enc")).string(); }
  // Flips one byte inside the record of chunk `index`.
  void damage_chunk(const std::string& id, std::uint32_t index) {
    auto header = crypto::read_chunk_file_header_at(enc(id), key_->view());
    ASSERT_TRUE(header.ok());
    std::FILE* f = std::fopen(enc(id).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const long at = static_cast<long>(header->record_offset(index) + 40);
    std::fseek(f, at, SEEK_SET);
    const int c = std::fgetc(f);
    std::fseek(f, at, SEEK_SET);
    std::fputc(c ^ 0x01, f);
    std::fclose(f);
  }

  void build() {
    in_.note_folder = note_.string();
    in_.notebook_root = tmp_.path().string();
    in_.file_extension = ".enc";
    in_.resource_folders.push_back({"f1", "/Docs", std::nullopt, std::string("Docs")});
    DataDirListing listing = winfsp_list_data_dir(note_.string(), 10);
    DriveShared shared;
    shared.notebook_key = key_;
    auto ctx = build_drive_context(in_, listing, shared);
    ASSERT_TRUE(ctx.ok()) << ctx.status().message();
    ctx_ = std::move(*ctx);
  }

  std::unique_ptr<FileContext> open(const std::string& path, bool write = false) {
    auto r = drive_open(*ctx_, path, write);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<FileContext>>(r)) << path;
    if (!std::holds_alternative<std::unique_ptr<FileContext>>(r)) return nullptr;
    return std::move(std::get<std::unique_ptr<FileContext>>(r));
  }
  // The bytes read, or "!" and the errno when the read failed.
  std::string read(FileContext& h, std::uint64_t offset, std::uint32_t length) {
    std::string buf(length, '\0');
    auto n = drive_read(*ctx_, h, reinterpret_cast<std::uint8_t*>(buf.data()), offset, length);
    if (auto* s = std::get_if<DriveStatus>(&n)) return "!" + std::to_string(errno_of(*s));
    buf.resize(std::get<std::size_t>(n));
    return buf;
  }
  // The write's count, or "!" and the errno.
  std::string write(FileContext& h, std::uint64_t offset, const std::string& data, bool to_end = false,
                    bool constrained = false) {
    auto r = drive_write(*ctx_, h, reinterpret_cast<const std::uint8_t*>(data.data()), offset,
                         static_cast<std::uint32_t>(data.size()), to_end, constrained);
    if (auto* s = std::get_if<DriveStatus>(&r)) return "!" + std::to_string(errno_of(*s));
    return std::to_string(std::get<DriveWriteResult>(r).count);
  }
  // The size the handle reports after the change, or "!" and the errno.
  std::string set_size(FileContext& h, std::uint64_t size, bool allocation_only = false) {
    auto r = drive_set_file_size(*ctx_, h, size, allocation_only);
    if (auto* s = std::get_if<DriveStatus>(&r)) return "!" + std::to_string(errno_of(*s));
    return std::to_string(std::get<DriveFileInfo>(r).size);
  }
  static std::string buffer_kind(FileContext& h) {
    const auto& b = (**h.state.lock()).write_buffer;
    return std::holds_alternative<std::monostate>(b) ? "none"
           : std::holds_alternative<MemoryBuffer>(b) ? "memory"
                                                     : "spool";
  }
  std::uint64_t open_count() { return ctx_->shared.open_handle_count->load(); }
  std::unordered_map<std::uint64_t, std::string> write_map() { return **ctx_->shared.write_handles->lock(); }

  testing::TempDir tmp_;
  fs::path note_;
  std::shared_ptr<const crypto::SecretBytes> key_;
  std::string big_;
  DriveMountInputs in_;
  std::unique_ptr<DriveFileSystem> ctx_;
};

TEST_F(DriveHandles, OpenCountsFileHandlesAndWriters) {
  struct Case {
    const char* path;
    bool write;
    std::uint64_t counted;
    std::size_t writers;
  };
  const Case cases[] = {
      {"\\", false, 0, 0},      {"", true, 0, 0},        {"\\docs", true, 0, 0},
      {"\\b.txt", false, 1, 0}, {"\\B.TXT", true, 1, 1}, {"\\DOCS\\Small.txt", true, 1, 1},
  };
  for (const auto& c : cases) {
    auto h = open(c.path, c.write);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(open_count(), c.counted) << c.path;
    auto writers = write_map();
    ASSERT_EQ(writers.size(), c.writers) << c.path;
    if (c.writers == 1) {
      EXPECT_EQ(writers.begin()->second, c.path);
    }
    h.reset();
    EXPECT_EQ(open_count(), 0u) << c.path;
    EXPECT_TRUE(write_map().empty()) << c.path;
  }
  auto missing = drive_open(*ctx_, "\\nothing.txt", false);
  ASSERT_TRUE(std::holds_alternative<DriveStatus>(missing));
  EXPECT_EQ(errno_of(std::get<DriveStatus>(missing)), ENOENT);

  // Two writers on one file: closing one leaves the other's entry.
  auto a = open("\\b.txt", true);
  auto b = open("\\b.txt", true);
  ASSERT_EQ(write_map().size(), 2u);
  const std::uint64_t b_id = b->guard->id();
  a.reset();
  EXPECT_EQ(write_map(), (std::unordered_map<std::uint64_t, std::string>{{b_id, "\\b.txt"}}));
  EXPECT_EQ(open_count(), 1u);
}

TEST_F(DriveHandles, ReadsRangesChunkByChunk) {
  auto h = open("\\b.txt");
  const std::uint64_t size = big_.size();
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
  };
  const Case cases[] = {{0, 10},         {kMiB - 2, 4}, {kMiB, 1},     {0, 3 * kMiB},
                        {size - 3, 100}, {size, 10},    {size + 5, 1}, {2 * kMiB + 7, 0}};
  for (const auto& c : cases) {
    const std::string want = c.offset >= size ? "" : big_.substr(c.offset, c.length);
    EXPECT_EQ(read(*h, c.offset, c.length), want) << c.offset << "+" << c.length;
  }
  // An end past 2^64 - 1 is refused before any arithmetic, and the handle still works.
  EXPECT_EQ(read(*h, std::numeric_limits<std::uint64_t>::max() - 3, 10), "!" + std::to_string(EIO));
  EXPECT_EQ(read(*h, 5, 3), big_.substr(5, 3));
}

TEST_F(DriveHandles, DamagedChunkFailsOnlyItsOwnRange) {
  damage_chunk("r1", 1);  // the second chunk
  auto h = open("\\b.txt");
  EXPECT_EQ(read(*h, 0, kMiB), big_.substr(0, kMiB));
  EXPECT_EQ(read(*h, kMiB, 16), "!" + std::to_string(EIO));
  EXPECT_EQ(read(*h, 2 * kMiB, 16), big_.substr(2 * kMiB, 16));
}

// A file read in order has the chunks after the one read opened ahead: reads across each
// chunk's end, up to the short last chunk and past the end, give the file's bytes, and so
// does the whole file read in the kernel's 128 KiB requests or in pieces that each cross
// a chunk's end.
TEST_F(DriveHandles, InOrderReadsAcrossChunkEndsAndTheShortLastChunk) {
  const std::uint64_t size = big_.size();
  auto h = open("\\b.txt");
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
  };
  const Case in_order[] = {{0, 4096},           {kMiB - 3, 7},   {2 * kMiB - 1, 2}, {3 * kMiB - 5, 10},
                           {3 * kMiB + 5, 100}, {size - 4, 100}, {size, 1}};
  for (const auto& c : in_order) {
    const std::string want = c.offset >= size ? "" : big_.substr(c.offset, c.length);
    EXPECT_EQ(read(*h, c.offset, c.length), want) << c.offset << "+" << c.length;
  }
  EXPECT_TRUE((**h->state.lock()).read_ahead);
  // Back to the start after the end, then on again.
  EXPECT_EQ(read(*h, 10, 20), big_.substr(10, 20));
  EXPECT_EQ(read(*h, kMiB + 1, 20), big_.substr(kMiB + 1, 20));

  for (const std::uint32_t piece : {std::uint32_t{128 * 1024}, static_cast<std::uint32_t>(kMiB + 3)}) {
    auto through = open("\\b.txt");
    std::string got;
    for (std::uint64_t at = 0; at <= size; at += piece) {
      const std::string part = read(*through, at, piece);
      ASSERT_EQ(part.rfind('!', 0), std::string::npos) << at;
      got += part;
    }
    EXPECT_EQ(got.size(), size) << piece;
    EXPECT_TRUE(got == big_) << piece;
  }
}

// A damaged chunk among those opened ahead fails its own range only, each time it is read.
TEST_F(DriveHandles, DamagedChunkOpenedAheadFailsOnlyItsOwnRange) {
  damage_chunk("r1", 2);
  auto h = open("\\b.txt");
  EXPECT_EQ(read(*h, 0, 16), big_.substr(0, 16));
  EXPECT_EQ(read(*h, kMiB, 16), big_.substr(kMiB, 16));
  EXPECT_EQ(read(*h, 2 * kMiB, 16), "!" + std::to_string(EIO));
  EXPECT_EQ(read(*h, 3 * kMiB, 16), big_.substr(3 * kMiB, 16));
  EXPECT_EQ(read(*h, 2 * kMiB + 100, 5), "!" + std::to_string(EIO));
  EXPECT_EQ(read(*h, 2 * kMiB - 8, 16), "!" + std::to_string(EIO));  // a range that ends in it
  EXPECT_EQ(read(*h, kMiB + 5, 5), big_.substr(kMiB + 5, 5));
}

// The kernel's requests for one handle come from several threads at once, in no set
// order: each thread reads the whole file through the same handle from its own starting
// point, wrapping at the end, so the chunks opened ahead keep being dropped and asked for
// again; every piece is the file's.
TEST_F(DriveHandles, ThreadsReadingOneHandleAtOnceGetTheFileBytes) {
  const std::uint64_t size = big_.size();
  auto h = open("\\b.txt");
  constexpr int kThreads = 4;
  std::array<std::string, kThreads> wrong;
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      const std::uint32_t piece = t % 2 == 0 ? 128 * 1024 : 100003;
      const std::uint64_t start = static_cast<std::uint64_t>(t) * kMiB;
      for (std::uint64_t done = 0; done < 2 * size; done += piece) {
        const std::uint64_t at = (start + done) % size;
        const std::string got = read(*h, at, piece);
        if (got != big_.substr(at, piece) && wrong[t].empty()) wrong[t] = std::to_string(at) + ": " + got.substr(0, 8);
      }
    });
  }
  for (std::thread& r : readers) r.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

TEST_F(DriveHandles, DeferredHeaderOfAChangedFileFailsAndTellsTheKernel) {
  // The first open reads the header and records the file's stat; the second trusts it.
  auto first = open("\\b.txt");
  ASSERT_TRUE((**ctx_->files.read()).at("\\b.txt").enc_stat.has_value());
  auto second = open("\\b.txt");
  EXPECT_TRUE((**second->state.lock()).header_pending);
  EXPECT_FALSE((**first->state.lock()).header_pending);

  write_enc("r1", "other contents");
  EXPECT_EQ(read(*second, 0, 5), "!" + std::to_string(EIO));
  EXPECT_EQ(read(*second, 0, 5), "!" + std::to_string(EIO));  // never again, not even once re-read
  auto queued = **ctx_->change_notifications.lock();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].path, "\\b.txt");
  EXPECT_EQ(queued[0].action, kActionModified);
  EXPECT_EQ(queued[0].filter, kNotifySize | kNotifyLastWrite);
  // The entry now has the new size, and a fresh open reads the new contents.
  EXPECT_EQ((**ctx_->files.read()).at("\\b.txt").size, 14u);
  auto third = open("\\b.txt");
  EXPECT_EQ(read(*third, 0, 100), "other contents");
}

TEST_F(DriveHandles, MissingEncryptedFileOpensWithTheEntrySizeAndFailsReads) {
  fs::remove(enc("r2"));
  auto h = open("\\docs\\small.txt");
  EXPECT_EQ((**h->state.lock()).size_at_open, 5u);
  EXPECT_EQ(read(*h, 0, 5), "!" + std::to_string(EIO));
}

TEST_F(DriveHandles, WritesChangeOnlyTheHandlesOwnCopy) {
  auto h = open("\\b.txt", true);
  auto other = open("\\b.txt");
  std::string want = big_;
  EXPECT_EQ(buffer_kind(*h), "none");
  struct Case {
    std::uint64_t offset;
    std::string data;
    bool to_end;
    bool constrained;
    const char* answer;
  };
  const std::uint64_t size = big_.size();
  const Case cases[] = {
      {kMiB - 1, "XY", false, false, "2"},      // across a chunk boundary
      {7, "tail", true, false, "4"},            // O_APPEND: at the end whatever the offset
      {size + 10, "gap", false, false, "3"},    // past the end: zeros between
      {size + 11, "abcdef", false, true, "2"},  // paging write cut at the end
      {size + 13, "zz", false, true, "0"},      // paging write at the end: nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(*h, c.offset, c.data, c.to_end, c.constrained), c.answer) << c.offset;
    const std::uint64_t at = c.to_end ? want.size() : c.offset;
    const std::size_t n = std::stoul(c.answer);
    if (at + n > want.size()) want.resize(at + n, '\0');
    want.replace(at, n, c.data.substr(0, n));
  }
  EXPECT_EQ(buffer_kind(*h), "memory");
  EXPECT_EQ(read(*h, 0, 8 * kMiB), want);
  EXPECT_EQ(read(*other, 0, 8 * kMiB), big_);  // another handle keeps the stored contents
  EXPECT_EQ((**ctx_->files.read()).at("\\b.txt").size, big_.size());
  EXPECT_EQ(std::get<DriveFileInfo>(drive_get_file_info(*ctx_, *h)).size, want.size());
  // An end past 2^64 - 1 is refused before any arithmetic.
  EXPECT_EQ(write(*h, std::numeric_limits<std::uint64_t>::max() - 3, "0123456789"), "!" + std::to_string(EIO));
  EXPECT_EQ(read(*h, 0, 8 * kMiB), want);
}

TEST_F(DriveHandles, ContentsAboveTheMemoryLimitMoveToTheSpool) {
  // Exactly the limit stays in memory; one byte more moves into a spool with the same contents.
  auto h = open("\\docs\\small.txt", true);
  EXPECT_EQ(write(*h, kMemoryBufferLimit - 1, "L"), "1");
  EXPECT_EQ(buffer_kind(*h), "memory");
  EXPECT_EQ(write(*h, kMemoryBufferLimit, "S"), "1");
  EXPECT_EQ(buffer_kind(*h), "spool");
  EXPECT_EQ(read(*h, 0, 8), std::string("hello") + std::string(3, '\0'));
  EXPECT_EQ(read(*h, kMemoryBufferLimit - 1, 10), "LS");
  EXPECT_EQ(set_size(*h, 3), "3");
  EXPECT_EQ(write(*h, 0, "!", true), "1");
  EXPECT_EQ(read(*h, 0, 10), "hel!");

  // A size change past the limit moves too.
  auto g = open("\\empty.txt", true);
  EXPECT_EQ(write(*g, 0, "H"), "1");
  EXPECT_EQ(set_size(*g, kMemoryBufferLimit + 1), std::to_string(kMemoryBufferLimit + 1));
  EXPECT_EQ(buffer_kind(*g), "spool");
  EXPECT_EQ(read(*g, 0, 3), std::string("H\0\0", 3));

  // A resource larger than the limit is copied straight into a spool on its first write,
  // one of exactly the limit into memory.
  for (std::uint64_t n : {kMemoryBufferLimit, kMemoryBufferLimit + 1}) {
    const std::string body = pattern(static_cast<std::size_t>(n));
    write_enc("r1", body);
    auto big = open("\\b.txt", true);
    EXPECT_EQ(write(*big, 1, "#"), "1");
    EXPECT_EQ(buffer_kind(*big), n > kMemoryBufferLimit ? "spool" : "memory");
    EXPECT_EQ(read(*big, 0, 3), body.substr(0, 1) + "#" + body.substr(2, 1));
    EXPECT_EQ(read(*big, n - 2, 5), body.substr(n - 2));
  }
}

TEST_F(DriveHandles, SizeChangesOfAnUntouchedResource) {
  struct Case {
    std::uint64_t size;
    bool allocation_only;
    std::string answer;
    const char* buffer;
  };
  const std::string whole = std::to_string(big_.size());
  const Case cases[] = {
      {0, false, "0", "memory"},                      // emptied: no longer the resource
      {5, false, "!" + std::to_string(EIO), "none"},  // cutting short is refused
      {big_.size(), false, whole, "none"},            // its own size: nothing changes
      {big_.size() + 100, false, whole, "none"},      // larger: nothing changes
      {0, true, whole, "none"},                       // only room asked for
  };
  for (const auto& c : cases) {
    auto h = open("\\b.txt", true);
    EXPECT_EQ(set_size(*h, c.size, c.allocation_only), c.answer) << c.size;
    EXPECT_EQ(buffer_kind(*h), c.buffer) << c.size;
    if (c.size == 0 && !c.allocation_only) {
      EXPECT_FALSE((**h->state.lock()).enc_path);
      EXPECT_EQ(read(*h, 0, 10), "");
      EXPECT_EQ(write(*h, 0, "new"), "3");
      EXPECT_EQ(set_size(*h, 5), "5");
      EXPECT_EQ(read(*h, 0, 10), std::string("new\0\0", 5));
    }
  }
  // After cleanup a handle no longer changes; room may still be asked for.
  auto done = open("\\b.txt", true);
  (**done->state.lock()).cleaned_up = true;
  EXPECT_EQ(write(*done, 0, "x"), "!" + std::to_string(EIO));
  EXPECT_EQ(set_size(*done, 0), "!" + std::to_string(EIO));
  EXPECT_EQ(set_size(*done, 0, true), whole);
}

TEST_F(DriveHandles, AnEmptyResourceIsCheckedBeforeItIsTakenAsEmpty) {
  auto h = open("\\empty.txt", true);
  EXPECT_EQ(write(*h, 0, "first"), "5");
  EXPECT_EQ(read(*h, 0, 10), "first");
  // One byte more on disk than an empty chunk file holds.
  std::FILE* f = std::fopen(enc("r4").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fputc('!', f);
  std::fclose(f);
  auto damaged = open("\\empty.txt", true);
  EXPECT_EQ(write(*damaged, 0, "x"), "!" + std::to_string(EIO));
  EXPECT_EQ(buffer_kind(*damaged), "none");
}

std::string pread_all(int fd) {
  std::string out(16 * kMiB, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::uint64_t fstat_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : ~0ULL;
}

TEST_F(DriveHandles, ProgramsWriteThroughTheMount) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  const std::string eio = "Input/output error";
  auto sum_of = [this](const std::string& name, const std::string& body) {
    testing::write_file(tmp_.path() / name, body);
    return run("sha256sum < '" + (tmp_.path() / name).string() + "'");
  };

  // An untouched resource cannot be cut short; a size at or past its own changes nothing.
  const std::string truncate = "truncate -s ";
  EXPECT_EQ(run(truncate + "4M " + m.d + "/b.txt"), "|0");
  EXPECT_NE(run(truncate + "5 " + m.d + "/b.txt").find(eio), std::string::npos);
  EXPECT_EQ(run("sha256sum < " + m.d + "/b.txt"), sum_of("plain", big_));

  // Writes land in the handle's copy: across a chunk boundary, then O_APPEND at its own end.
  const int fd = ::open(m.at("b.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "XY", 2, kMiB - 1), 2);
  std::string want = big_;
  want.replace(kMiB - 1, 2, "XY");
  // A whole chunk's worth in one request, straddling two chunks.
  const std::string piece = pattern(kMiB + 7).substr(7);
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), kMiB + kMiB / 2), static_cast<ssize_t>(piece.size()));
  want.replace(kMiB + kMiB / 2, piece.size(), piece);
  EXPECT_EQ(pread_all(fd), want);
  const int app = ::open(m.at("Docs/small.txt").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(app, 0);
  ASSERT_EQ(::write(app, "!!", 2), 2);
  ASSERT_EQ(::pwrite(app, "?", 1, 0), 1);
  EXPECT_EQ(pread_all(app), "hello!!?");
  EXPECT_EQ(fstat_size(app), 8u);
  struct stat by_name {};
  ASSERT_EQ(::stat(m.at("Docs/small.txt").c_str(), &by_name), 0);
  EXPECT_EQ(by_name.st_size, 8);  // the writer's size
  // Growing, then room only, then cutting through the descriptor.
  EXPECT_EQ(::posix_fallocate(app, 0, 20), 0);
  EXPECT_EQ(fstat_size(app), 20u);
  EXPECT_EQ(::fallocate(app, FALLOC_FL_KEEP_SIZE, 0, 100), 0);
  EXPECT_EQ(fstat_size(app), 20u);
  EXPECT_EQ(pread_all(app), std::string("hello!!?") + std::string(12, '\0'));
  ASSERT_EQ(::ftruncate(app, 3), 0);
  EXPECT_EQ(pread_all(app), "hel");
  EXPECT_EQ(fstat_size(app), 3u);

  // Closing keeps the changes; the next reader sees them at once.
  ::close(app);
  ::close(fd);
  EXPECT_EQ(run("cat " + m.d + "/Docs/small.txt"), "hel|0");
  EXPECT_EQ(run("sha256sum < " + m.d + "/b.txt"), sum_of("want", want));
  // cp writes a chunk at a time over the whole resource.
  const std::string copied = pattern(2 * kMiB + 5).substr(5);
  const std::string copied_sum = sum_of("copied", copied);
  EXPECT_EQ(run("cp '" + (tmp_.path() / "copied").string() + "' " + m.d + "/b.txt && sha256sum < " + m.d + "/b.txt"),
            copied_sum);
  EXPECT_EQ(run(truncate + "0 " + m.d + "/b.txt && wc -c < " + m.d + "/b.txt"), "0\n|0");
}

TEST_F(DriveHandles, ProgramsReadThroughTheMount) {
  const fs::path dir = tmp_.path() / "mnt";
  fs::create_directories(dir);
  testing::write_file(tmp_.path() / "plain", big_);
  auto volume = std::make_shared<DriveVolume>(std::move(ctx_));
  auto mounted = fuse::make_fuse_mounter()->mount(dir.string(), volume);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<fuse::MountedVolume>>(mounted));
  auto host = std::move(std::get<std::unique_ptr<fuse::MountedVolume>>(mounted));
  DriveFileSystem& ctx = volume->context();
  const std::string d = "'" + dir.string() + "'";

  const std::string want_sum = run("sha256sum < '" + (tmp_.path() / "plain").string() + "'");
  EXPECT_EQ(run("sha256sum < " + d + "/b.txt"), want_sum);
  EXPECT_EQ(run("sha256sum < " + d + "/B.TXT"), want_sum);
  EXPECT_EQ(run("dd if=" + d + "/b.txt bs=1 skip=1048574 count=4 status=none"), big_.substr(kMiB - 2, 4) + "|0");
  EXPECT_EQ(run("dd if=" + d + "/b.txt bs=1M skip=9 status=none | wc -c"), "0\n|0");
  EXPECT_EQ(run("cat " + d + "/Docs/small.txt"), "hello|0");
  EXPECT_EQ(run("cat " + d + "/Docs"), "cat: " + dir.string() + "/Docs: Is a directory\n|1");
  // The kernel sends a file's release after its reader has gone, so it may still be on its way.
  EXPECT_TRUE(testing::wait_until([&] { return ctx.shared.open_handle_count->load() == 0; }))
      << ctx.shared.open_handle_count->load() << " still open";

  // Listings in byte order; a folder "A" and a file "a" are two nodes, and the folder
  // wins the name they share, as it does on open.
  EXPECT_EQ(run("ls -f " + d), ".\n..\nA\nDocs\na\nb.txt\nempty.txt\nmany\n|0");
  EXPECT_EQ(run("cd " + d + " && stat -c '%n %s %Y %b' A a b.txt Docs/small.txt"),
            "A 0 1703932800 0\na 0 1703932800 0\nb.txt 3670016 1700000001 7168\nDocs/small.txt 5 1700000001 8\n|0");
  // The preferred I/O size is a chunk, while the block count keeps 512-byte units.
  EXPECT_EQ(run("stat -c %o " + d + "/b.txt"), "1048576\n|0");
  EXPECT_NE(run("stat -c %i " + d + "/A"), run("stat -c %i " + d + "/a"));
  EXPECT_NE(run("stat -c %i " + d + "/b.txt"), run("stat -c %i " + d + "/B.TXT"));
  EXPECT_EQ(run("ls -f " + d + "/many | sort | uniq -d | wc -l"), "0\n|0");
  EXPECT_EQ(run("ls -f " + d + "/many | grep -c '^f[0-9]*\\.txt$'"), "2000\n|0");
  // Times and modes are accepted and dropped.
  EXPECT_EQ(run("touch -d 2020-01-01 " + d + "/b.txt && chmod 644 " + d + "/b.txt && stat -c %Y " + d + "/b.txt"),
            "1700000001\n|0");
  const std::string vol = run("stat -f -c '%S %b %l' " + d);
  unsigned long long unit = 0, blocks = 0, namemax = 0;
  ASSERT_EQ(std::sscanf(vol.c_str(), "%llu %llu %llu", &unit, &blocks, &namemax), 3) << vol;
  EXPECT_GE(unit * blocks, 17592186044416ULL);
  EXPECT_EQ(namemax, 255u);

  // A byte flipped in the second chunk: the first MiB reads, the second is an I/O error.
  // (Flipped, not set: a set byte can be what the cipher text held already.)
  volume.reset();
  damage_chunk("r1", 1);
  EXPECT_EQ(run("dd if=" + d + "/b.txt bs=1M count=1 status=none | sha256sum"),
            run("head -c 1048576 '" + (tmp_.path() / "plain").string() + "' | sha256sum"));
  const std::string second = run("dd if=" + d + "/b.txt bs=1M skip=1 count=1 status=none");
  EXPECT_NE(second.find("Input/output error"), std::string::npos) << second;
  host->unmount();
}

// Read through the mount in one go, the chunks opened ahead give the file's bytes up to a
// damaged chunk, where the read stops with an I/O error; the short last chunk still reads.
TEST_F(DriveHandles, AReadThroughTheMountStopsAtADamagedChunk) {
  damage_chunk("r1", 2);
  testing::write_file(tmp_.path() / "plain", big_);
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  const std::string plain = "'" + (tmp_.path() / "plain").string() + "'";
  const std::string out = "'" + (tmp_.path() / "out").string() + "'";
  EXPECT_EQ(run("(cat " + m.d + "/b.txt > " + out + ")"), "cat: " + m.at("b.txt") + ": Input/output error\n|1");
  EXPECT_EQ(run("sha256sum < " + out), run("head -c " + std::to_string(2 * kMiB) + " " + plain + " | sha256sum"));
  EXPECT_EQ(run("dd if=" + m.d + "/b.txt bs=1M skip=3 status=none | sha256sum"),
            run("tail -c " + std::to_string(kMiB / 2) + " " + plain + " | sha256sum"));
}

}  // namespace
}  // namespace quillmar::drive
