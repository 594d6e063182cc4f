// The writer puts null where a number has no JSON form (NaN, either infinity), wherever the
// number sits, so that its output always parses; finite numbers keep their digits.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quillmar/records/json.h"

namespace quillmar::json {
namespace {

TEST(JsonNonFinite, NaNAndInfinityAreWrittenAsNull) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json value;
    const char* text;
  } cases[] = {
      {"NaN", kNaN, "null"},
      {"negative NaN", -kNaN, "null"},
      {"signalling NaN", std::numeric_limits<double>::signaling_NaN(), "null"},
      {"infinity", kInf, "null"},
      {"negative infinity", -kInf, "null"},
      {"in a list", Json::array({1.5, kNaN, -kInf, 2}), "[1.5,null,null,2]"},
      {"as a member", Json{{"a", kInf}, {"b", Json{{"c", kNaN}}}, {"d", 0.25}},
       R"({"a":null,"b":{"c":null},"d":0.25})"},
      // Finite numbers at the edges keep their form.
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"negative zero", -0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    const std::string text = dump(c.value);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_TRUE(parse(text).ok()) << c.name << ": " << text;
    std::string appended = "x";
    write_json(appended, c.value);
    EXPECT_EQ(appended, std::string("x") + c.text) << c.name;
  }
}

}  // namespace
}  // namespace quillmar::json
