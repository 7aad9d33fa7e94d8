// VcamName: which camera memory a process uses. BRENIC_VCAM_NAME, when set and not empty, names
// it instead of the user's own "/BrenicLiveVCam-<uid>", so a test run has a camera of its own
// beside a show that runs with the user's (the writer lock "<name>.writer" follows the name).
// A name is "/" and then 1 to kMaxLength of A-Z a-z 0-9 . _ -, not starting with ".": always one
// object right in /dev/shm, never a path elsewhere. A bad value is an error and names nothing:
// falling back to the default would put the process on the user's own camera.
// Header-only and libc-only (the camera module and its host use it); any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "output/vcam/vcam_header.h"

namespace brenic::vcam {

class VcamName {
 public:
  static constexpr const char* kVariable = "BRENIC_VCAM_NAME";
  // Leaves room for ".writer" within a file name's 255 bytes.
  static constexpr std::size_t kMaxLength = 200;

  struct Result {
    std::string Name;   // empty when Error is not
    std::string Error;  // why the variable's value names nothing
  };

  // True for "/" and 1 to kMaxLength of A-Z a-z 0-9 . _ -, not starting with ".".
  static bool Valid(std::string_view name) {
    if (name.size() < 2 || name.size() > kMaxLength + 1 || name[0] != '/' || name[1] == '.') return false;
    for (const char c : name.substr(1)) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    return true;
  }

  // value: the variable's value or null. The text of an error never repeats the value.
  static Result Resolve(const char* value, uid_t uid) {
    Result result;
    if (!value || !*value) {
      result.Name = VcamSectionName(uid);
    } else if (Valid(value)) {
      result.Name = value;
    } else {
      result.Error = std::string(kVariable) + " is not a camera memory name (\"/\" and then 1 to " +
                     std::to_string(kMaxLength) + " of A-Z a-z 0-9 . _ -, not starting with \".\")";
    }
    return result;
  }

  static Result FromEnvironment() { return Resolve(std::getenv(kVariable), ::geteuid()); }
};

}  // namespace brenic::vcam
