#include "host/commands/install_handlers.h"

#include "host/commands/audio_commands.h"
#include "host/commands/media_commands.h"
#include "host/live_engine.h"

namespace brenic::engine::host {

void InstallCommandHandlers(LiveEngine& engine) {
  engine.SetHandler(CommandFamily::Audio, MakeAudioCommands(engine));
  engine.SetHandler(CommandFamily::Media, MakeMediaCommands(engine));
}

}  // namespace brenic::engine::host
