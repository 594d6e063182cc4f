// The clone file is written only in the reserved folder itself: a destination that is a
// link to another folder is not the reserved one, and a link in the clone file's place is
// never written through. Real databases behind the real dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "clone_fixture.h"
#include "quillmar/clone/clone_session.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::clone {
namespace {

using namespace quillmar::clone::testing;
using quillmar::testing::read_file;
using quillmar::testing::write_file;

TEST(ConfinedClone, TheCloneFileIsNeverWrittenThroughALink) {
  CloneFixture f;
  const fs::path src = f.root / "src";
  make_db(src, "", kSmallSchema, 12);
  const std::string digest = digest_of((src / "notes.db").string(), "");
  const fs::path outside = f.root / "outside";
  fs::create_directories(outside);
  write_file(outside / ".migrating", "");
  write_file(outside / "victim", "outside");

  struct Case {
    const char* name;
    fs::path dest;
    std::string want;  // "" for a good begin
  };
  // A staging folder that is a link to a folder outside, reserved and in flight by its name.
  const fs::path linked = f.root / "vault" / ".pvstage_q_1700000000000.tmp";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(outside, linked);
  ASSERT_TRUE(preserve::in_flight_add(f.nb.states.get<preserve::MigrationInFlight>(), linked.string()).ok());
  // A real staging folder whose clone file's name is a link to a file outside.
  const fs::path real = f.dest("real");
  fs::create_symlink(outside / "victim", real / kCloneTmpName);
  const Case cases[] = {
      {"a staging folder that is a link", linked, "dest_not_reserved"},
      {"the same spelled with a trailing slash", linked.string() + "/", "dest_not_reserved"},
      {"a link in the clone file's place", real, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = f.begin(ref(src, "p", false), ref(c.dest, "q", false), digest);
    if (c.want.empty()) {
      EXPECT_FALSE(got.starts_with("err:")) << got;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / kCloneTmpName)));
    } else {
      EXPECT_EQ(got, "err:" + c.want);
    }
    EXPECT_EQ(clone_files(outside), std::set<std::string>{});
    EXPECT_EQ(read_file(outside / "victim"), "outside");
  }
}

}  // namespace
}  // namespace quillmar::clone
