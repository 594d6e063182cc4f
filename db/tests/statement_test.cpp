// The statement readers on a real database: each takes only its own storage class, text
// must be UTF-8, and SQLite's failures keep their message with a code that tells a damaged
// file from other errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "quillmar/db/connection.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::db {
namespace {

template <class T>
std::string shown(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r.ok() ? show(*r) : r.status().message();
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  for (unsigned b : bytes) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 0xF];
  return out.str();
}

TEST(Statement, EachReaderTakesOnlyItsClass) {
  testing::TempDir dir;
  auto c = Connection::open(dir.str() + "/t.db", kOpenFlagsCreate);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto st = c->prepare(
      "SELECT 7 AS i, 1.5 AS r, 'caf\xC3\xA9' AS t, X'00FF' AS b, NULL AS n, "
      "CAST(X'61FF' AS TEXT) AS bad, ?1 AS d");
  ASSERT_TRUE(st.ok()) << st.status().message();
  ASSERT_TRUE(st->bind_double(1, 0.25).ok());
  ASSERT_EQ(st->step().value(), true);

  auto wrong = [](const char* cls, int i, const char* name) {
    return std::string("Invalid column type ") + cls + " at index: " + std::to_string(i) + ", name: " + name;
  };
  struct Case {
    int i;
    StorageClass cls;
    std::string text, int64, real, blob;
  };
  const Case cases[] = {
      {0, StorageClass::kInteger, wrong("Integer", 0, "i"), "7", wrong("Integer", 0, "i"), wrong("Integer", 0, "i")},
      {1, StorageClass::kReal, wrong("Real", 1, "r"), wrong("Real", 1, "r"), "1.5", wrong("Real", 1, "r")},
      {2, StorageClass::kText, "caf\xC3\xA9", wrong("Text", 2, "t"), wrong("Text", 2, "t"), wrong("Text", 2, "t")},
      {3, StorageClass::kBlob, wrong("Blob", 3, "b"), wrong("Blob", 3, "b"), wrong("Blob", 3, "b"), "00ff"},
      {4, StorageClass::kNull, wrong("Null", 4, "n"), wrong("Null", 4, "n"), wrong("Null", 4, "n"),
       wrong("Null", 4, "n")},
      {5, StorageClass::kText,
       "Conversion error from type Text at index: 5, invalid utf-8 sequence of 1 bytes from index 1",
       wrong("Text", 5, "bad"), wrong("Text", 5, "bad"), wrong("Text", 5, "bad")},
      {6, StorageClass::kReal, wrong("Real", 6, "d"), wrong("Real", 6, "d"), "0.25", wrong("Real", 6, "d")},
      {7, StorageClass::kNull, "Invalid column index: 7", "Invalid column index: 7", "Invalid column index: 7",
       "Invalid column index: 7"},
  };
  auto num = [](const auto& v) {
    std::ostringstream out;
    out << v;
    return out.str();
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.i);
    EXPECT_EQ(st->column_type(k.i), k.cls);
    EXPECT_EQ(shown<std::string>(st->text(k.i), [](const std::string& v) { return v; }), k.text);
    EXPECT_EQ(shown<std::int64_t>(st->int64(k.i), num), k.int64);
    EXPECT_EQ(shown<double>(st->real(k.i), num), k.real);
    EXPECT_EQ(shown<std::vector<std::uint8_t>>(st->blob(k.i), hex), k.blob);
    // The optional readers and those into kept strings answer as the required ones, but
    // none for a NULL in the row (never past its last column).
    const bool none = k.cls == StorageClass::kNull && k.i < 7;
    std::string kept = "stale";
    const Status into = st->text_into(k.i, kept);
    EXPECT_EQ(into.ok() ? kept : into.message(), k.text);
    std::optional<std::string> maybe = "stale";
    const Status maybe_into = st->optional_text_into(k.i, maybe);
    EXPECT_EQ(maybe_into.ok() ? maybe.value_or("none") : maybe_into.message(), none ? "none" : k.text);
    EXPECT_EQ(shown<std::optional<std::int64_t>>(st->optional_int64(k.i),
                                                 [&](const auto& v) { return v ? num(*v) : std::string("none"); }),
              none ? "none" : k.int64);
  }
  // NULL is none for every optional reader; text that is not UTF-8 can still be had as bytes.
  EXPECT_FALSE(st->optional_text(4).value());
  EXPECT_FALSE(st->optional_int64(4).value());
  EXPECT_FALSE(st->optional_real(4).value());
  EXPECT_FALSE(st->optional_blob(4).value());
  EXPECT_EQ(st->optional_real(1).value(), 1.5);
  EXPECT_EQ(hex(*st->optional_blob(3).value()), "00ff");
  EXPECT_EQ(st->text_bytes(5).value(), "a\xFF");
  EXPECT_EQ(st->text_bytes(0).status().message(), wrong("Integer", 0, "i"));
}

// The cache hands back a statement reset with its parameters cleared, and a connection
// closed while one is out (or idle) really lets go of its file.
TEST(Statement, CachedStatementsComeBackCleanAndNeverOutliveTheClose) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/t.db";
  auto c = Connection::open(path, kOpenFlagsCreate);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE(c->exec("CREATE TABLE t(v)").ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->run_cached("BEGIN IMMEDIATE").ok());
    auto ins = c->prepare_cached("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(ins.ok());
    if (i < 2) {
      ASSERT_TRUE(ins->bind_int64(1, i).ok());  // the third run binds nothing: NULL
    }
    ASSERT_TRUE(ins->run().ok());
    ins = Status::Error("released");
    ASSERT_TRUE(c->run_cached("COMMIT").ok());
  }
  auto sel = c->prepare_cached("SELECT count(*), count(v), sum(v) FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_EQ(sel->step().value(), true);
  EXPECT_EQ(sel->int64(0).value(), 3);
  EXPECT_EQ(sel->int64(1).value(), 2);
  EXPECT_EQ(sel->int64(2).value(), 1);
  // A second user of the same text while the first is out gets a statement of its own.
  auto again = c->prepare_cached("SELECT count(*), count(v), sum(v) FROM t");
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->step().value(), true);

  auto open_handles = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code rec;
      if (std::filesystem::read_symlink(e.path(), rec) == path) ++n;
    }
    return n;
  };
  again = Status::Error("released");  // idle in the cache now
  ASSERT_GT(open_handles(), 0);
  c->close();
  sel = Status::Error("released after the close");
  EXPECT_EQ(open_handles(), 0);
}

TEST(Statement, DamagedOrForeignFilesAreCorruption) {
  testing::TempDir dir;
  const std::string junk = dir.str() + "/junk.db";
  std::ofstream(junk) << std::string(4096, 'x');
  struct Case {
    std::string file, sql, message;
    bool corruption;
  };
  const Case cases[] = {
      {junk, "PRAGMA user_version", "file is not a database", true},
      {dir.str() + "/fine.db", "SELEC 1", "near \"SELEC\": syntax error", false},
      {dir.str() + "/fine.db", "SELECT * FROM missing", "no such table: missing", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    auto c = Connection::open(k.file, kOpenFlagsCreate);
    ASSERT_TRUE(c.ok()) << c.status().message();
    auto stepped = [&]() -> Status {
      QM_ASSIGN_OR_RETURN(Statement st, c->prepare(k.sql));
      return st.step().status();
    };
    for (const Status& s : {stepped(), c->exec(k.sql)}) {
      EXPECT_EQ(s.message(), k.message);
      EXPECT_EQ(s.IsCorruption(), k.corruption);
    }
  }
}

}  // namespace
}  // namespace quillmar::db
