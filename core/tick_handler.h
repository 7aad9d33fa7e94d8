// ITickHandler: what the frame clock drives. Every method runs on "render-clock".
#pragma once

#include <optional>
#include <string>

#include "core/tick_info.h"

namespace brenic::engine {

class ITickHandler {
 public:
  virtual ~ITickHandler() = default;
  // Renders one tick; called once per due tick.
  virtual void OnTick(const TickInfo& tick) = 0;
  // A one-line breakdown of where the last tick spent its time; asked only after an overrun.
  virtual std::optional<std::string> DescribeLastTick() = 0;
  // A light call in the middle of the period, only when the clock's keep-alive switch is on.
  virtual void KeepAlive() = 0;
};

}  // namespace brenic::engine
