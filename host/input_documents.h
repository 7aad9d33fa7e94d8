// The per-input pieces of the input list that need nothing but core types: the status word and
// the adjustment document (the stored fractions as percentages, zoom 1.0 as 100). Pure; any thread.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "core/input_adjust.h"
#include "core/input_status.h"

namespace brenic::engine::host {

// "ok", "no_signal", "frozen", "black", "error"; any other value "stopped".
std::string_view StatusName(InputStatus status);
// {"flipH","flipV","brightness",...,"cropB"}: each float field x 100 in single precision, to 1
// decimal.
boost::json::object AdjustJsonCore(const InputAdjust& adjust);
// The same with "delayMs" (not rounded) last.
boost::json::object AdjustJson(const InputAdjust& adjust, double delay_ms);

}  // namespace brenic::engine::host
