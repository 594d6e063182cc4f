// The content digest on real plain and keyed files: byte for byte against a reference
// written here in Python (its sqlite3 and hashlib only), and what changes it and what not.
#include "quillmar/clone/preserve_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::clone {
namespace {

using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Sixty-four hex digits, so the same text works both for apply_key and inside the x'...' literal
// of the ATTACH statement further down.
const std::string kKey(64, 'e');

// Opens a file at `path`, keys it when `key` is not empty, then runs the whole of `sql`. The key
// has to go in before the first statement, because that statement already reads or writes pages.
// Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value.
db::Connection make_db(const std::string& path, const std::string& sql, const std::string& key = "") {
  auto c = db::Connection::open(path, db::kOpenFlagsCreate);
  EXPECT_TRUE(c.ok()) << c.status().message();
  if (!key.empty()) {
    EXPECT_TRUE(db::apply_key(*c, key).ok());
  }
  auto st = c->exec(sql);
  EXPECT_TRUE(st.ok()) << st.message() << "\n" << sql;
  return std::move(*c);
}

// A failed computation is recorded as a test failure and then yields an empty string. Two failed
// digests would compare equal, but the recorded failures still fail the test.
std::string digest(db::Connection& c, const std::string& schema = "main") {
  auto d = compute_preserve_digest(c, schema);
  EXPECT_TRUE(d.ok()) << d.status().message();
  return d.ok() ? *d : "";
}

// Each call gets a folder of its own, so the fixed name d.db never meets an earlier file. The
// connection is declared after the folder and is therefore closed before the folder object goes
// away.
std::string digest_of(const std::string& sql) {
  TempDir dir;
  db::Connection c = make_db((dir / "d.db").string(), sql);
  return digest(c);
}

// The layout, written from its description and nothing of ours.
constexpr const char* kReference = R"PY(
import hashlib, sqlite3, struct, sys
def counted(b): return struct.pack('<Q', len(b)) + b
def q(n): return '"' + n.replace('"', '""') + '"'
con = sqlite3.connect(sys.argv[1])
con.text_factory = bytes
d = hashlib.sha256(b'quillmar-preserve-digest-v1')
d.update(struct.pack('<i', con.execute('PRAGMA user_version').fetchone()[0]))
names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
for name in names:
    t = hashlib.sha256(counted(name))
    cols = sorted(con.execute('PRAGMA table_info(' + q(name.decode()) + ')').fetchall(), key=lambda r: r[0])
    for cid, cname, ctype, notnull, dflt, pk in cols:
        t.update(counted(cname) + counted(ctype or b'') + bytes([1 if notnull else 0]))
        t.update(b'\x00' if dflt is None else b'\x01' + counted(dflt))
        t.update(struct.pack('<i', pk))
    rows = []
    if cols:
        sql = 'SELECT ' + ', '.join('typeof(%s), %s' % (q(c[1].decode()), q(c[1].decode())) for c in cols)
        for row in con.execute(sql + ' FROM ' + q(name.decode())):
            h = hashlib.sha256()
            for kind, v in zip(row[0::2], row[1::2]):
                if kind == b'null': h.update(b'\x00' + counted(b''))
                elif kind == b'integer': h.update(b'\x01' + counted(struct.pack('<q', v)))
                elif kind == b'real': h.update(b'\x02' + counted(struct.pack('<d', v)))
                elif kind == b'text': h.update(b'\x03' + counted(v))
                else: h.update(b'\x04' + counted(bytes(v)))
            rows.append(h.digest())
    t.update(struct.pack('<Q', len(rows)) + b''.join(sorted(rows)))
    d.update(t.digest())
print(d.hexdigest())
)PY";

// Runs the Python script on a finished database file and returns the one line it prints. The
// single quotes keep paths with spaces whole. If the script prints nothing, the result is empty
// and cannot equal a 64-digit digest.
std::string reference_digest(const TempDir& dir, const std::string& db_path) {
  const std::string script = (dir / "reference.py").string();
  write_file(script, kReference);
  FILE* p = ::popen(("python3 '" + script + "' '" + db_path + "'").c_str(), "r");
  if (p == nullptr) return "popen failed";
  // A digest line takes 66 bytes: 64 hex digits, the newline and the closing zero.
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, p) != nullptr ? line : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each part reaches one branch of the reference: a negative user version, a table name with a
// quote in it, every storage class, the smallest 64-bit integer, and a key declared as (v, k) so
// that its positions run against the column order. In the filter NOT LIKE 'sqlite_%' the
// underscore stands for any one character, so sqliteStat is left out, while sqlite, with nothing
// after it, stays in. The index and the view are not of type table.
constexpr const char* kThreeTables =
    "PRAGMA user_version = -3;"
    "CREATE TABLE \"a\"\"b\"(id INTEGER PRIMARY KEY, note TEXT NOT NULL DEFAULT 'x''y', n REAL, raw);"
    "INSERT INTO \"a\"\"b\" VALUES (5, 'h\xC3\xA9llo', 1.5, NULL), (9, '', -0.0, -9223372036854775808),"
    " (2, 'same', 2.0, x'00ff'), (3, 'same', 2.0, x'00ff'), (4, 'b', 1e300, x'');"
    "CREATE TABLE sqlite(k, v INTEGER, PRIMARY KEY (v, k));"
    "INSERT INTO sqlite VALUES ('b', 2), (NULL, 1), ('a', 3);"
    "CREATE TABLE t(x);"
    "CREATE TABLE sqliteStat(x); INSERT INTO sqliteStat VALUES (1);"
    "CREATE INDEX ti ON t(x); CREATE VIEW tv AS SELECT 1;";

// Both digests are taken from the same file, ours through the open connection and the other by a
// separate process that opens the path itself.
TEST(PreserveDigest, MatchesAnIndependentReference) {
  QM_SKIP_UNLESS(quillmar::testing::on_path("python3"), "python3 is not on PATH");
  TempDir dir;
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"three tables, one to quote, one named sqlite, one empty", kThreeTables},
      {"no user tables: the label and the user version alone", "PRAGMA user_version = 7;"},
  };
  for (const auto& c : cases) {
    // The file is named after the first five characters of the case name, giving three.db and "no
    // us.db". A new case must differ within those five, or its CREATE statements run in a file
    // that is already filled.
    const std::string path = (dir / (std::string(c.name).substr(0, 5) + ".db")).string();
    db::Connection conn = make_db(path, c.sql);
    const std::string ours = digest(conn);
    // Also catches the case where both sides came back empty and would otherwise compare equal.
    EXPECT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours, reference_digest(dir, path)) << c.name;
  }
}

// Builds both sides of each case from scratch and checks only whether the digests agree, as `same`
// says they should. Table u declares no column type, so 1, 1.0 and '1' keep their integer, real
// and text storage classes and differ only by what was inserted.
TEST(PreserveDigest, WhatChangesItAndWhatDoesNot) {
  // The later cases repeat this declaration with a single edit. They insert the same explicit
  // values, so a changed default or type shows up through the declaration and not through the
  // rows.
  const std::string base = "CREATE TABLE t(a INTEGER NOT NULL DEFAULT 0, b TEXT, PRIMARY KEY (a));"
                           "INSERT INTO t VALUES (1, 'x'), (2, 'y');";
  struct Case {
    const char* name;
    std::string left, right;
    bool same;
  } cases[] = {
      {"row order", base, "CREATE TABLE t(a INTEGER NOT NULL DEFAULT 0, b TEXT, PRIMARY KEY (a));"
                          "INSERT INTO t VALUES (2, 'y'), (1, 'x');",
       true},
      {"row ids", "CREATE TABLE u(v); INSERT INTO u(rowid, v) VALUES (1, 'a'), (2, 'b');",
       "CREATE TABLE u(v); INSERT INTO u(rowid, v) VALUES (70, 'b'), (9, 'a');", true},
      {"a duplicated row counts", "CREATE TABLE u(v); INSERT INTO u VALUES ('a');",
       "CREATE TABLE u(v); INSERT INTO u VALUES ('a'), ('a');", false},
      {"1 and 1.0", "CREATE TABLE u(v); INSERT INTO u VALUES (1);", "CREATE TABLE u(v); INSERT INTO u VALUES (1.0);",
       false},
      {"1 and '1'", "CREATE TABLE u(v); INSERT INTO u VALUES (1);", "CREATE TABLE u(v); INSERT INTO u VALUES ('1');",
       false},
      {"1.0 and '1'", "CREATE TABLE u(v); INSERT INTO u VALUES (1.0);",
       "CREATE TABLE u(v); INSERT INTO u VALUES ('1');", false},
      {"'' and x''", "CREATE TABLE u(v); INSERT INTO u VALUES ('');", "CREATE TABLE u(v); INSERT INTO u VALUES (x'');",
       false},
      {"'' and NULL", "CREATE TABLE u(v); INSERT INTO u VALUES ('');",
       "CREATE TABLE u(v); INSERT INTO u VALUES (NULL);", false},
      {"x'' and NULL", "CREATE TABLE u(v); INSERT INTO u VALUES (x'');",
       "CREATE TABLE u(v); INSERT INTO u VALUES (NULL);", false},
      {"an index", base, base + "CREATE INDEX tb ON t(b);", true},
      {"a view", base, base + "CREATE VIEW tv AS SELECT b FROM t;", true},
      {"a trigger", base, base + "CREATE TRIGGER tt AFTER INSERT ON t BEGIN SELECT 1; END;", true},
      {"a table whose name continues sqlite", base, base + "CREATE TABLE SQLiteX(v); INSERT INTO SQLiteX VALUES (1);",
       true},
      {"a table named sqlite", base, base + "CREATE TABLE sqlite(v);", false},
      {"an empty table", base, base + "CREATE TABLE e(v);", false},
      {"a changed default", base,
       "CREATE TABLE t(a INTEGER NOT NULL DEFAULT 1, b TEXT, PRIMARY KEY (a)); INSERT INTO t VALUES (1, 'x'), (2, 'y');",
       false},
      {"a changed type", base,
       "CREATE TABLE t(a INT NOT NULL DEFAULT 0, b TEXT, PRIMARY KEY (a)); INSERT INTO t VALUES (1, 'x'), (2, 'y');",
       false},
      {"a changed not-null flag", base,
       "CREATE TABLE t(a INTEGER DEFAULT 0, b TEXT, PRIMARY KEY (a)); INSERT INTO t VALUES (1, 'x'), (2, 'y');", false},
      {"a changed key position", base,
       "CREATE TABLE t(a INTEGER NOT NULL DEFAULT 0, b TEXT, PRIMARY KEY (b)); INSERT INTO t VALUES (1, 'x'), (2, 'y');",
       false},
      {"the user version", base, base + "PRAGMA user_version = 1;", false},
  };
  for (const auto& c : cases) {
    const std::string l = digest_of(c.left), r = digest_of(c.right);
    // Comparing the outcome with `same` lets one check serve both directions: an unexpected match
    // fails just like an unexpected difference.
    EXPECT_EQ(l == r, c.same) << c.name;
  }
}

// Equal content must give equal digests whether the file is plain or keyed, and whether it is
// reached as main or under an attached name.
TEST(PreserveDigest, KeysAndSchemaNamesDoNotEnter) {
  TempDir dir;
  const std::string keyed_path = (dir / "keyed.db").string();
  db::Connection plain = make_db((dir / "plain.db").string(), kThreeTables);
  db::Connection keyed = make_db(keyed_path, kThreeTables, kKey);
  const std::string want = digest(plain);
  EXPECT_EQ(digest(keyed), want);
  // The keyed file attached as "src" to a connection whose own file differs.
  db::Connection other = make_db((dir / "other.db").string(), "CREATE TABLE z(v); INSERT INTO z VALUES (1);");
  // The double quotes wrap the entire x'...' text, so the key arrives as a hex literal and not as
  // a passphrase of 64 letters.
  ASSERT_TRUE(other.exec("ATTACH DATABASE '" + keyed_path + "' AS src KEY \"x'" + kKey + "'\"").ok());
  EXPECT_EQ(digest(other, "src"), want);
  // Shows that the schema argument selects the database: the same connection gives another result
  // for its own file, which holds only table z.
  EXPECT_NE(digest(other, "main"), want);
  // An unknown schema has to be an error, not the digest of a database without tables.
  EXPECT_FALSE(compute_preserve_digest(other, "nowhere").ok());
}

}  // namespace
}  // namespace quillmar::clone
