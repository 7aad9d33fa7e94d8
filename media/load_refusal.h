// LoadRefusal: why a media player refused a file: the code, and the text that this load set as the
// player's last error, when it set one ("file_not_found" sets none). Callers answer with it rather
// than with the player's last error, which may be an earlier request's or, by then, another one's.
// Value type; any thread.
#pragma once

#include <optional>
#include <string>

namespace brenic::engine::media {

struct LoadRefusal {
  std::string Code;
  std::optional<std::string> Message;
};

}  // namespace brenic::engine::media
