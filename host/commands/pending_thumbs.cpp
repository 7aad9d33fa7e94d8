/*
 * Keeps the newest base64 JPEG per tag until a flush task collects them as one JSON object. Store
 * encodes before locking and overwrites a known tag in place; Take swaps the whole list out under
 * the lock and builds the JSON after releasing it.
 */
#include "host/commands/pending_thumbs.h"

#include "platform/crypto/crypto.h"

namespace brenic::engine::host {

void PendingThumbs::Store(const std::string& tag, std::span<const uint8_t> jpeg) {
  std::string text = platform::Base64Encode(jpeg);
  std::lock_guard lock(mu_);
  for (auto& entry : entries_) {
    if (entry.first == tag) {
      entry.second = std::move(text);
      return;
    }
  }
  entries_.emplace_back(tag, std::move(text));
}

std::optional<boost::json::object> PendingThumbs::Take() {
  std::vector<std::pair<std::string, std::string>> taken;
  {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return std::nullopt;
    // The swap leaves entries_ empty, so the next Store starts a fresh first-stored order and Take
    // never holds the mutex while building JSON.
    taken.swap(entries_);
  }
  boost::json::object o;
  for (auto& [tag, text] : taken) o[tag] = std::move(text);
  return o;
}

void PendingThumbs::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace brenic::engine::host
