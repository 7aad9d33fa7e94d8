// BuildEngineSetup: the start-up configuration from the program's options, in the order that
// fixes the input numbers: canvas, preview divisor, WARP and titles; "--webcam" as input 1;
// camera slots, or synthetic inputs up to "--inputs" in all; the media players; the replay and
// stinger players; then the start-up sound after the players' sound faces.
// Throws std::invalid_argument "unknown preset <name>" (the program exits 1). Entry thread.
#pragma once

#include <memory>

#include "host/engine_setup.h"
#include "host/program_options.h"

namespace brenic::engine::host {

std::unique_ptr<EngineSetup> BuildEngineSetup(const ProgramOptions& options);

}  // namespace brenic::engine::host
