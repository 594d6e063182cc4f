// The staging containment test of the re-keying job: components compared exactly.
#include "quillmar/batch/rekey.h"

#include <gtest/gtest.h>

namespace quillmar::batch {
namespace {

TEST(DestInsideStaging, ComponentsOfTheStagingFolderMustLeadExactly) {
  const std::string stage = "/v/.pvstage_nb_1700000000000.tmp";
  struct Case {
    std::string dest;
    bool inside;
  } cases[] = {
      {stage + "/a/x.png", true},
      {stage + "//a///x.png", true},
      {stage + "/a/", true},
      {stage, false},
      {stage + "/", false},
      {stage + "x/a.png", false},
      {"/v/.PVSTAGE_nb_1700000000000.tmp/a.png", false},
      {stage + "/../" + ".pvstage_nb_1700000000000.tmp/a.png", false},
      {stage + "/./a.png", false},
      {stage + "/a/..", false},
      {stage + "\\a.png", false},
      {"v/.pvstage_nb_1700000000000.tmp/a.png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dest_inside_staging(c.dest, stage), c.inside) << c.dest;
  // A staging path given with a trailing or doubled separator is the same folder.
  EXPECT_TRUE(dest_inside_staging(stage + "/a.png", "/v//.pvstage_nb_1700000000000.tmp/"));
  EXPECT_FALSE(dest_inside_staging(stage + "/a.png", "relative/stage"));
}

}  // namespace
}  // namespace quillmar::batch
