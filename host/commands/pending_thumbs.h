// PendingThumbs: the newest JPEG of each scene since the last flush, as base64 text keyed by the
// thumbnail's tag (the scene's name). A newer picture of a tag replaces the older one in place;
// Take hands out the members in the order their tags were first stored since the last Take.
// Threads: Store on the thumbnail encoder's reader, Take on the flush task, Clear on a command
// thread; one mutex, held only for the map itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace brenic::engine::host {

class PendingThumbs {
 public:
  void Store(const std::string& tag, std::span<const uint8_t> jpeg);
  // {tag: base64, ...} and empties the map; nothing when it was empty.
  std::optional<boost::json::object> Take();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_;  // guarded by mu_; a few scenes
};

}  // namespace brenic::engine::host
