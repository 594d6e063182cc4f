// The migration-in-flight set through its three commands on the real dispatcher: keys of
// real folders compare canonically and exactly, relative and empty texts stay themselves,
// and a poisoned set answers its lock error.
#include "quillmar/preserve/migration_in_flight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "quillmar/batch/commands.h"
#include "quillmar/testsupport/command_host.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::batch {
namespace {

namespace fs = std::filesystem;
using preserve::MigrationInFlight;
using quillmar::testing::TempDir;

// Keeps its own pointer to the set that the commands use, so a test can poison it or look inside.
// `set` is declared before `host` because members are built in that order and the host's setup
// hands the set over.
struct SetHost {
  std::shared_ptr<MigrationInFlight> set = std::make_shared<MigrationInFlight>();
  quillmar::testing::CommandHost host{[this](shell::StateRegistry& s) { s.manage(set); },
                                      register_migration_in_flight_commands};
  std::string call(const std::string& cmd, const std::string& path) { return host.call(cmd, {{"path", path}}); }
};

// An absolute path is reduced to the real folder: trailing slashes, `/./`, a symbolic link and
// `later/..` with no `later` on disk all meet at `Book`. A missing folder still compares without
// its trailing slash. Relative texts are not resolved, so even `Book/` and `Book` differ, and so
// do names that differ only in case.
TEST(MigrationInFlight, KeysFollowTheRealFolder) {
  TempDir vault;
  fs::create_directories(vault / "Book");
  fs::create_directory_symlink(vault / "Book", vault / "Link");
  const std::string book = (vault / "Book").string();
  struct Case {
    std::string added, asked;
    bool same;
  };
  const Case cases[] = {
      {book + "/", book, true},
      {book, book + "/./", true},
      {(vault / "Link").string(), book, true},
      {(vault / "Book/later/..").string(), book, true},
      {book + "/missing", book + "/missing/", true},
      {book, (vault / "book").string(), false},
      {"Book", book, false},
      {"Book/", "Book", false},
      {"", "", true},
      {"\\", "\\", true},
  };
  for (const auto& c : cases) {
    // A new set for each case, so that no earlier key can answer; the first question must say
    // false before anything is added.
    SetHost h;
    EXPECT_EQ(h.call("migration_in_flight_has", c.asked), "false");
    EXPECT_EQ(h.call("migration_in_flight_add", c.added), "null");
    EXPECT_EQ(h.call("migration_in_flight_has", c.asked), c.same ? "true" : "false") << c.added << " / " << c.asked;
  }
}

// Two adds under two spellings give one member, so a single remove clears it. Removing what is not
// there also answers null. The folder is never created, so this covers paths that do not exist.
TEST(MigrationInFlight, MembersKeepNoCount) {
  TempDir vault;
  const std::string book = (vault / "Book").string();
  SetHost h;
  EXPECT_EQ(h.call("migration_in_flight_remove", book), "null");
  EXPECT_EQ(h.call("migration_in_flight_add", book), "null");
  EXPECT_EQ(h.call("migration_in_flight_add", book + "/"), "null");
  EXPECT_EQ(h.call("migration_in_flight_remove", book), "null");
  EXPECT_EQ(h.call("migration_in_flight_has", book), "false");
  // Looks into the set itself: `has` answering false would not show whether the second spelling
  // had stayed behind as another key.
  EXPECT_TRUE(h.set->paths.lock_ignoring_poison()->empty());
}

TEST(MigrationInFlight, PoisonedOrBadArguments) {
  SetHost h;
  // The length 6 keeps the NUL and the `b` after it; without it the path would arrive as a plain
  // `/v/a` and be accepted.
  EXPECT_EQ(h.call("migration_in_flight_add", std::string("/v/a\0b", 6)),
            "err:invalid args `path` for command `migration_in_flight_add`: a path cannot contain a NUL byte");
  // Goes past the helper, which always sends a path, to leave the key out.
  EXPECT_EQ(h.host.call("migration_in_flight_has", Json::object()),
            "err:invalid args `path` for command `migration_in_flight_has`: command migration_in_flight_has missing "
            "required key path");
  // Comes last because every call after it answers the lock error, `has` included, which must not
  // report false for a set it cannot read.
  h.set->paths.poison();
  for (const char* cmd : {"migration_in_flight_add", "migration_in_flight_has", "migration_in_flight_remove"})
    EXPECT_EQ(h.call(cmd, "/v/Book"), "err:mutex poisoned: MigrationInFlight") << cmd;
}

}  // namespace
}  // namespace quillmar::batch
