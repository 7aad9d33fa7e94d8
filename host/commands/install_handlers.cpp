#include "host/commands/install_handlers.h"

#include "host/live_engine.h"

namespace brenic::engine::host {

void InstallCommandHandlers(LiveEngine& engine) {
  (void)engine;
}

}  // namespace brenic::engine::host
