#include "host/commands/install_handlers.h"

#include "host/commands/screens_commands.h"
#include "host/commands/vcam_commands.h"
#include "host/live_engine.h"

namespace brenic::engine::host {

void InstallCommandHandlers(LiveEngine& engine) {
  engine.SetHandler(CommandFamily::Screens, MakeScreensCommands(engine));
  engine.SetHandler(CommandFamily::Vcam, MakeVcamCommands(engine));
}

}  // namespace brenic::engine::host
