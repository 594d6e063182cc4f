// Batch job records: both forms, the optional thumbnail pair and the u32 bound.
#include "quillmar/records/batch_records.h"

#include <vector>

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::ReadCase;

TEST(BatchRecords, FileEncryptJob) {
  const ReadCase cases[] = {
      {R"({"source_path":"a","dest_path":"b","mime_type":"m","original_name":"o"})", "ok"},
      {R"({"source_path":"a","dest_path":"b","mime_type":"m","original_name":"o","thumb_path":"t"})", "ok"},
      {R"(["a","b","m","o",null,null])", "ok"},
      {R"(["a","b","m","o","t",4294967295])", "ok"},
      {R"(["a","b","m","o"])", "invalid length 4, expected struct FileEncryptJob with 6 elements"},
      {R"(["a","b","m","o",null,4294967296])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["a","b","m","o",null,-1])", "invalid value: integer `-1`, expected u32"},
      {R"(["a","b","m","o",null,320.0])", "invalid type: floating point `320.0`, expected u32"},
      {R"(["a","b","m","o",null,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"({"source_path":"a","dest_path":null,"mime_type":"m","original_name":"o"})",
       "invalid type: null, expected a string"},
  };
  testing::expect_reads<FileEncryptJob>(std::begin(cases), std::end(cases));
}

TEST(BatchRecords, RekeyCopyAndPhase3) {
  // Field names must match exactly: "sourcePath" does not stand in for source_path, and the error
  // names the field that was not found.
  const ReadCase rekey[] = {
      {R"(["a","b","m","o"])", "ok"},
      {R"({"sourcePath":"a","dest_path":"b","mime_type":"m","original_name":"o"})", "missing field `source_path`"},
  };
  testing::expect_reads<FileRekeyJob>(std::begin(rekey), std::end(rekey));
  // The unknown key "size" is ignored in an object, while a surplus array element is an error.
  const ReadCase copy[] = {
      {R"({"source_path":"a","dest_path":"b","size":5})", "ok"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct CopyJob with 2 elements"},
  };
  testing::expect_reads<CopyJob>(std::begin(copy), std::end(copy));
  // A bad element fails the whole list, and the message is the element's own, without its index.
  EXPECT_EQ(testing::read_outcome<std::vector<CopyJob>>(R"([["a","b"],5])"),
            "invalid type: integer `5`, expected struct CopyJob");
  EXPECT_EQ(testing::read_outcome<std::vector<CopyJob>>(R"([])"), "ok");
  // The unclosed "{" still reads as ok: the element only has to be a string, and its content is
  // not parsed as JSON here. Empty strings are accepted too, but a missing key is not.
  const ReadCase items[] = {
      {R"(["d","md","s","","{}","[]","{"])", "ok"},
      {R"({"dest_note_folder_path":"d","source_note_path":"s","note_content":"","note_meta_json":"","resources_json":""})",
       "missing field `file_ext`"},
  };
  testing::expect_reads<Phase3Item>(std::begin(items), std::end(items));
  EXPECT_EQ(testing::read_outcome<std::vector<Phase3Item>>(R"({})"), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace quillmar::records
