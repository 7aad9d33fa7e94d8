// InstallCommandHandlers: makes the handler of each command family over the live engine and
// installs it. Called once at the end of the live engine's construction, on the program's thread.
#pragma once

namespace brenic::engine::host {

class LiveEngine;

void InstallCommandHandlers(LiveEngine& engine);

}  // namespace brenic::engine::host
