#include "host/commands/install_handlers.h"

#include "host/commands/replay_commands.h"
#include "host/live_engine.h"

namespace brenic::engine::host {

void InstallCommandHandlers(LiveEngine& engine) {
  engine.SetHandler(CommandFamily::Replay, MakeReplayCommands(engine));
}

}  // namespace brenic::engine::host
