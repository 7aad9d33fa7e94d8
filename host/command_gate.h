// CommandGate: lets commands into the live engine until its Stop begins. Every command holds a
// Pass while it runs; Close refuses new passes and then waits for the ones in flight, so nothing a
// command creates can outlive the parts Stop takes down after it. Any thread; Close must not be
// called while the calling thread holds a pass.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace brenic::engine::host {

class CommandGate {
 public:
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->Leave();
    }

   private:
    friend class CommandGate;
    explicit Pass(CommandGate* gate) : gate_(gate) {}
    CommandGate* gate_;
  };

  CommandGate() = default;
  CommandGate(const CommandGate&) = delete;
  CommandGate& operator=(const CommandGate&) = delete;

  // A pass while the gate is open; none once Close has begun.
  std::optional<Pass> Enter();
  // Refuses new passes, then waits until every pass has left. Repeatable.
  void Close();
  bool IsClosed() const;
  int32_t InFlight() const;

 private:
  void Leave();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;     // guarded by mu_
  int32_t in_flight_ = 0;   // guarded by mu_
};

}  // namespace brenic::engine::host
