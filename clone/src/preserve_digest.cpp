/*
 * Computes a hex SHA-256 digest of a database's content that does not depend on the order of its
 * rows. Each row is hashed alone, and the sorted row hashes go into a table hash together with the
 * table's name, column definitions and row count. The table hashes then go into a database hash
 * that begins with a fixed label and the schema's user version. Lengths and type tags stand before
 * the variable parts, so different contents cannot run together into the same bytes.
 */
#include "quillmar/clone/preserve_digest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/db/schema_info.h"

namespace quillmar::clone {
namespace {

using Digest = std::array<std::uint8_t, 32>;

// Writes sizeof(T) bytes, lowest first, whatever the byte order of the machine. A 32-bit 258 gives
// 02 01 00 00, and a 32-bit -1 gives four ff bytes.
template <class T>
void put_le(std::string& out, T value) {
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length in front keeps neighbours apart: "ab" then "c" gives other bytes than "a" then "bc".
void put_counted(std::string& out, std::string_view bytes) {
  put_le<std::uint64_t>(out, bytes.size());
  out.append(bytes);
}

// Payloads above this size go straight to the hash instead of through the row buffer.
constexpr std::size_t kDirectPayload = 512;

// Feeds one row's values: small ones gathered in `buf`, large payloads fed in place.
class RowFeed {
 public:
  // Borrows the hash, which must outlive the feed.
  explicit RowFeed(crypto::Sha256& hash) : hash_(hash) {}

  void tag(std::uint8_t t, std::uint64_t length) {
    buf_.push_back(static_cast<char>(t));
    put_le(buf_, length);
  }
  void fixed(std::uint64_t bits) { put_le(buf_, bits); }
  void bytes(std::string_view v) {
    if (v.size() < kDirectPayload) {
      buf_.append(v);
      return;
    }
    // What is buffered came earlier in the row, so it must reach the hash before this payload. The
    // size limit affects speed and not the digest, which depends on the byte sequence alone.
    flush();
    hash_.update(v);
  }
  // hash_rows calls this after each row and goes on with the same hash object, so it relies on
  // finish() leaving the hash ready for a new message.
  Digest finish() {
    flush();
    return hash_.finish();
  }

 private:
  void flush() {
    hash_.update(buf_);
    buf_.clear();
  }
  crypto::Sha256& hash_;
  std::string buf_;
};

// One value as its tag byte and counted payload, in the storage class it is stored in.
Status put_value(RowFeed& out, const db::Statement& st, int i) {
  // The tag keeps equal-looking values of different storage classes apart: integer 1 has tag 1,
  // real 1.0 has tag 2, and the text "1" has tag 3 with length 1.
  switch (st.column_type(i)) {
    case db::StorageClass::kNull:
      out.tag(0, 0);
      return Status::Ok();
    case db::StorageClass::kInteger: {
      QM_ASSIGN_OR_RETURN(std::int64_t v, st.int64(i));
      out.tag(1, 8);
      out.fixed(static_cast<std::uint64_t>(v));
      return Status::Ok();
    }
    case db::StorageClass::kReal: {
      QM_ASSIGN_OR_RETURN(double v, st.real(i));
      out.tag(2, 8);
      // Takes the bit pattern and not the numeric value, so 0.0 and -0.0 hash differently.
      out.fixed(std::bit_cast<std::uint64_t>(v));
      return Status::Ok();
    }
    case db::StorageClass::kText: {
      QM_ASSIGN_OR_RETURN(std::string_view v, st.text_bytes_view(i));
      out.tag(3, v.size());
      out.bytes(v);
      return Status::Ok();
    }
    case db::StorageClass::kBlob: {
      QM_ASSIGN_OR_RETURN(std::string_view v, st.blob_view(i));
      out.tag(4, v.size());
      out.bytes(v);
      return Status::Ok();
    }
  }
  return Status::Error("Invalid column index: " + std::to_string(i));
}

// The sorted row digests of one table; none for a table without columns.
Status hash_rows(db::Connection& conn, const std::string& schema, const std::string& table,
                 const std::vector<records::SchemaColumnInfo>& columns, std::vector<Digest>& rows) {
  // Cleared before the early return, so a table without columns does not inherit the rows of the
  // table before it.
  rows.clear();
  if (columns.empty()) return Status::Ok();
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    sql += db::quote_sql_identifier(columns[i].name);
  }
  sql += " FROM " + db::quote_sql_identifier(schema) + "." + db::quote_sql_identifier(table);
  QM_ASSIGN_OR_RETURN(db::Statement st, conn.prepare(sql));
  const int n = static_cast<int>(columns.size());
  if (st.column_count() < n) return Status::Error("Invalid column index: " + std::to_string(st.column_count()));
  crypto::Sha256 row_hash;
  RowFeed feed(row_hash);
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    for (int i = 0; i < n; ++i) QM_TRY(put_value(feed, st, i));
    rows.push_back(feed.finish());
  }
  // SQL promises no row order without ORDER BY, so sorting makes the result repeatable. Duplicates
  // stay in the list, and two equal rows differ from one.
  std::sort(rows.begin(), rows.end());
  return Status::Ok();
}

}  // namespace

Result<std::string> compute_preserve_digest(db::Connection& conn, const std::string& schema) {
  crypto::Sha256 db_hash;
  crypto::Sha256 table_hash;
  std::string buf(crypto::kPreserveDigestLabel);
  QM_ASSIGN_OR_RETURN(std::int32_t version, db::schema_user_version(conn, schema));
  put_le(buf, version);
  db_hash.update(buf);
  QM_ASSIGN_OR_RETURN(std::vector<std::string> tables, db::list_user_tables(conn, schema));
  std::vector<Digest> rows;  // reused: the largest table sets the memory
  // Tables enter the digest in the order they are listed, so equal databases must list them in the
  // same order to match.
  for (const std::string& table : tables) {
    QM_ASSIGN_OR_RETURN(auto columns, db::table_columns(conn, schema, table));
    buf.clear();
    put_counted(buf, table);
    for (const auto& c : columns) {
      put_counted(buf, c.name);
      put_counted(buf, c.type);
      buf.push_back(c.not_null ? 1 : 0);
      // The flag tells a missing default from an empty one: the first writes 0 alone, the second 1
      // followed by a zero length.
      buf.push_back(c.default_value ? 1 : 0);
      if (c.default_value) put_counted(buf, *c.default_value);
      put_le(buf, c.pk);
    }
    QM_TRY(hash_rows(conn, schema, table, columns, rows));
    // The count closes the table's header, so the hash input fixes how many row digests follow.
    put_le<std::uint64_t>(buf, rows.size());
    table_hash.update(buf);
    for (const Digest& d : rows) table_hash.update(crypto::ByteView(d));
    db_hash.update(crypto::ByteView(table_hash.finish()));
  }
  return crypto::encode_hex(crypto::ByteView(db_hash.finish()));
}

}  // namespace quillmar::clone
