/*
 * Maps the BRENIC_UPLOAD value to an upload mode, reading the environment once per process and
 * keeping the result in a function-local static.
 */
#include "render/upload_mode.h"

#include <cstdlib>
#include <cstring>

namespace brenic::engine::render {

UploadMode ParseUploadMode(const char* value) {
  return value && std::strcmp(value, "map") == 0 ? UploadMode::Map : UploadMode::Update;
}

UploadMode ProcessUploadMode() {
  static const UploadMode mode = ParseUploadMode(std::getenv("BRENIC_UPLOAD"));
  return mode;
}

}  // namespace brenic::engine::render
