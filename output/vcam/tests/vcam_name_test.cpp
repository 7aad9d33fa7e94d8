#include "output/vcam/vcam_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brenic::vcam {
namespace {

// Every value either names one object right in /dev/shm or is an error that names nothing: never
// the user's own camera in its place, and never the value itself in the text.
TEST(VcamNameTest, TheVariableNamesOneObjectInDevShmOrNothing) {
  const std::string longest = "/" + std::string(VcamName::kMaxLength, 'x');
  struct Case {
    const char* value;            // null: unset
    std::optional<std::string> name;  // none: an error
  } cases[] = {
      {nullptr, "/BrenicLiveVCam-1000"},
      {"", "/BrenicLiveVCam-1000"},
      {"/BrenicLiveVCam-test-42", "/BrenicLiveVCam-test-42"},
      {"/a.b_c-D9", "/a.b_c-D9"},
      {longest.c_str(), longest},
      {"BrenicLiveVCam-test", std::nullopt},  // no leading "/"
      {"/", std::nullopt},
      {"//x", std::nullopt},
      {"/a/b", std::nullopt},
      {"/../x", std::nullopt},
      {"/..", std::nullopt},
      {"/.hidden", std::nullopt},
      {"/with space", std::nullopt},
      {"/quote\"", std::nullopt},
      {"/caf\xc3\xa9", std::nullopt},
      {"/new\nline", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const VcamName::Result result = VcamName::Resolve(c.value, 1000);
    if (c.name) {
      EXPECT_EQ(result.Name, *c.name);
      EXPECT_EQ(result.Error, "");
    } else {
      EXPECT_EQ(result.Name, "");
      EXPECT_EQ(result.Error, "BRENIC_VCAM_NAME is not a camera memory name (\"/\" and then 1 to 200 of "
                              "A-Z a-z 0-9 . _ -, not starting with \".\")");
    }
  }
  const std::string too_long = longest + "x";
  EXPECT_NE(VcamName::Resolve(too_long.c_str(), 1000).Error, "");
}

}  // namespace
}  // namespace brenic::vcam
