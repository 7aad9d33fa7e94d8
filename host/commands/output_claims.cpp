/*
 * Output and Settings block on the condition variable until their predicate holds. Each then
 * records the hold in outputs_ or settings_ and returns a move-only Claim that points back here. A
 * Claim's release erases its id or clears the settings flag under the mutex, then wakes all
 * waiters, because any of several waiting predicates may now hold.
 */
#include "host/commands/output_claims.h"

#include <utility>

namespace brenic::engine::host {

// Moving clears the source's owner, so only one Claim ever releases a given hold.
OutputClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)) {}

// Releases whatever this claim held before taking the other's hold; a moved-from claim releases
// nothing.
OutputClaims::Claim& OutputClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

OutputClaims::Claim::~Claim() { Release(); }

void OutputClaims::Claim::Release() noexcept {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu_);
    if (id_) {
      owner_->outputs_.erase(*id_);
    } else {
      owner_->settings_ = false;
    }
  }
  // Notified after the lock is dropped, so woken waiters do not immediately block on the mutex.
  owner_->cv_.notify_all();
  owner_ = nullptr;
}

OutputClaims::Claim OutputClaims::Output(const std::string& id) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return FreeLocked(id); });
  outputs_.insert(id);
  return Claim(this, id);
}

OutputClaims::Claim OutputClaims::Settings() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !settings_ && outputs_.empty(); });
  settings_ = true;
  return Claim(this, std::nullopt);
}

bool OutputClaims::WaitUntilFree(std::unique_lock<std::mutex>& lock, const std::string& id) {
  if (FreeLocked(id)) return true;
  cv_.wait(lock, [&] { return FreeLocked(id); });
  return false;
}

}  // namespace brenic::engine::host
