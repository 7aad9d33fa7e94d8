/*
 * One mutex guards the closed flag and the pass count. Leave runs from a Pass destructor and wakes
 * Close when the count reaches zero.
 */
#include "host/command_gate.h"

namespace brenic::engine::host {

std::optional<CommandGate::Pass> CommandGate::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++in_flight_;
  return Pass(this);
}

void CommandGate::Leave() {
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void CommandGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // The wait checks the count itself, so a spurious wakeup or a repeated Close is harmless.
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

bool CommandGate::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int32_t CommandGate::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace brenic::engine::host
