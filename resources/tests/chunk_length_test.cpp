// The two readers of a chunk file, in memory (decrypt_resource_v2) and to a file
// (decrypt_resource_to_file), over files whose length is not the one their header fixes:
// both refuse, and the export leaves neither a partial output nor its temporary file,
// the output from before untouched.
#include <gtest/gtest.h>

#include <algorithm>

#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/records/base64.h"
#include "read_fixture.h"

namespace quillmar::resources {
namespace {

using namespace testing;  // NOLINT: the fixture's names
using quillmar::testing::read_file;
using quillmar::testing::write_file;

// The names in a folder.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ChunkLength, BothReadersRefuseAFileOfAnotherLengthAndLeaveNoOutput) {
  ReadApp a;
  const fs::path res = a.dir / "res";
  const fs::path out_dir = a.dir / "out";
  fs::create_directories(res);
  fs::create_directories(out_dir);
  // Three records of the writer's 1 MiB chunks, the last one short.
  const crypto::Bytes plain = pattern((std::size_t{5} << 19) + 3);
  const std::string whole_path = (res / "whole.bin").string();
  ASSERT_TRUE(crypto::write_chunk_file_from_bytes(plain, whole_path, kKey, "image/png", "a.png").ok());
  const std::string whole = read_file(whole_path);

  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"1 byte after the last record", whole + "x"},
      {"1 MiB after the last record", whole + std::string(std::size_t{1} << 20, '\0')},
      {"a full record's worth after a short last one", whole + std::string(crypto::kWriterChunkSize, 'y')},
      {"the last record cut by a byte", whole.substr(0, whole.size() - 1)},
      {"the last record gone", whole.substr(0, whole.size() - 3 - crypto::kRecordOverhead)},
  };
  const std::string out = (out_dir / "plain.png").string();
  for (const Case& c : cases) {
    const std::string path = (res / "damaged.bin").string();
    write_file(path, c.bytes);
    write_file(out, "earlier contents");
    const Json args{{"resourcePath", path}, {"notebookId", "nb"}};
    EXPECT_TRUE(a.call("decrypt_resource_v2", args).starts_with("err:")) << c.what;
    Json to_file = args;
    to_file["outputPath"] = out;
    EXPECT_TRUE(a.call("decrypt_resource_to_file", to_file).starts_with("err:")) << c.what;
    EXPECT_EQ(read_file(out), "earlier contents") << c.what;
    EXPECT_EQ(folder_names(out_dir), std::vector<std::string>{"plain.png"}) << c.what;
    // Without a file in the way, nothing is left either.
    fs::remove(out);
    EXPECT_TRUE(a.call("decrypt_resource_to_file", to_file).starts_with("err:")) << c.what;
    EXPECT_TRUE(folder_names(out_dir).empty()) << c.what;
  }
  // The file as written passes both, and the export replaces the earlier output.
  const Json args{{"resourcePath", whole_path}, {"notebookId", "nb"}};
  EXPECT_EQ(a.call("decrypt_resource_v2", args),
            R"({"bytes_base64":")" + encode_base64(plain) + R"(","mime_type":"image/png"})");
  write_file(out, "earlier contents");
  Json to_file = args;
  to_file["outputPath"] = out;
  EXPECT_EQ(a.call("decrypt_resource_to_file", to_file), "null");
  EXPECT_EQ(read_file(out), text_of(plain));
  EXPECT_EQ(folder_names(out_dir), std::vector<std::string>{"plain.png"});
}

}  // namespace
}  // namespace quillmar::resources
