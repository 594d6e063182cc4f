// The floor of a note's save in the interface's save benchmark (ui/bench/saveCurrentNote.ts):
// the transaction the save comes down to, straight through SQLCipher's C API on an unkeyed
// notes.db opened with the writer's settings: BEGIN IMMEDIATE, the stored row's SELECT, the
// UPDATE of its content and time, COMMIT, prepared once.
// Usage: save_txn_floor <notes.db>
// Reads one save a line on standard input, "<id>\t<updated_at>\t<content>" (the content
// without tabs or line breaks), and answers each with the milliseconds its transaction took,
// measured here, so that no messaging is counted. Exits at the end of its input.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "[save_txn_floor] %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "no connection");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: save_txn_floor <notes.db>\n");
    return 2;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* up = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT updated_at, content FROM notes WHERE id = ?1", -1, &sel, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "UPDATE notes SET content = ?1, updated_at = ?2 WHERE id = ?3", -1, &up, nullptr) !=
          SQLITE_OK) {
    die(db, "open");
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto a = line.find('\t');
    const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) die(db, "a line without its three fields");
    const std::string id = line.substr(0, a);
    const long long updated_at = std::strtoll(line.c_str() + a + 1, nullptr, 10);
    const char* content = line.c_str() + b + 1;
    const int content_size = static_cast<int>(line.size() - b - 1);
    const auto start = std::chrono::steady_clock::now();
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(sel, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    ok = ok && sqlite3_step(sel) == SQLITE_ROW;
    volatile long long seen = ok ? sqlite3_column_int64(sel, 0) + sqlite3_column_bytes(sel, 1) : 0;
    (void)seen;
    sqlite3_reset(sel);
    sqlite3_bind_text(up, 1, content, content_size, SQLITE_STATIC);
    sqlite3_bind_int64(up, 2, updated_at);
    sqlite3_bind_text(up, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    ok = ok && sqlite3_step(up) == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_reset(up);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) die(db, "save");
    std::printf("%.4f\n", ms);
    std::fflush(stdout);
  }
  sqlite3_finalize(sel);
  sqlite3_finalize(up);
  sqlite3_close_v2(db);
  return 0;
}
