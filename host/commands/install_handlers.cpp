#include "host/commands/install_handlers.h"

#include "host/commands/feeds_commands.h"
#include "host/commands/outputs_commands.h"
#include "host/live_engine.h"

namespace brenic::engine::host {

void InstallCommandHandlers(LiveEngine& engine) {
  engine.SetHandler(CommandFamily::Outputs, MakeOutputsCommands(engine));
  engine.SetHandler(CommandFamily::Feeds, MakeFeedsCommands(engine));
}

}  // namespace brenic::engine::host
