#pragma once
// ReadSnapshot: the point in the write-ahead log that one connection's open read
// transaction sees, so that other connections of the same file can read at exactly that
// point and together answer as one statement would.
// Thread safety: a value; each call uses only the connection it is given.
#include <memory>

#include "quillmar/db/connection.h"

struct sqlite3_snapshot;

namespace quillmar::db {

class ReadSnapshot final {
 public:
  // The snapshot of the read transaction open on `c` (inside BEGIN, after a read); an
  // error when there is none or the file is not in WAL mode.
  static Result<ReadSnapshot> take(Connection& c);
  // Begins a read transaction on `other` at this snapshot. On failure `other` is left in
  // autocommit mode; the snapshot is gone once no reader holds it any more.
  Status begin_on(Connection& other) const;
  // For a reader that could take no snapshot (an empty log, or none): begins a read
  // transaction on `other` and checks that it sees the same, which holds exactly when
  // `other` finds no snapshot either, since that reader keeps the log from being written
  // back and the file from being written at all. On failure `other` is in autocommit mode.
  static Status begin_like_no_snapshot(Connection& other);

 private:
  struct Free {
    void operator()(sqlite3_snapshot* s) const;
  };
  std::unique_ptr<sqlite3_snapshot, Free> snapshot_;
};

}  // namespace quillmar::db
