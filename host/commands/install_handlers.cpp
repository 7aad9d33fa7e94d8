/*
 * Wires every command family to its handler. Each Make function builds a family's command object
 * over the live engine, usually through a target adapter, and SetHandler hands ownership of that
 * object to the engine under the family's key. Twelve families are registered: chroma, playlists,
 * queries, switcher, outputs, feeds, scenes, audio, media, replay, screens and vcam. A family left
 * out of this list gets no handler from here.
 */
#include "host/commands/install_handlers.h"

#include "host/commands/audio_commands.h"
#include "host/commands/chroma_commands.h"
#include "host/commands/feeds_commands.h"
#include "host/commands/media_commands.h"
#include "host/commands/outputs_commands.h"
#include "host/commands/playlists_commands.h"
#include "host/commands/query_commands.h"
#include "host/commands/replay_commands.h"
#include "host/commands/scenes_commands.h"
#include "host/commands/screens_commands.h"
#include "host/commands/switcher_commands.h"
#include "host/commands/vcam_commands.h"
#include "host/live_engine.h"

namespace brenic::engine::host {

void InstallCommandHandlers(LiveEngine& engine) {
  engine.SetHandler(CommandFamily::Chroma, MakeChromaCommands(engine));
  engine.SetHandler(CommandFamily::Playlists, MakePlaylistsCommands(engine));
  engine.SetHandler(CommandFamily::Queries, MakeQueryCommands(engine));
  engine.SetHandler(CommandFamily::Switcher, MakeSwitcherCommands(engine));
  engine.SetHandler(CommandFamily::Outputs, MakeOutputsCommands(engine));
  engine.SetHandler(CommandFamily::Feeds, MakeFeedsCommands(engine));
  engine.SetHandler(CommandFamily::Scenes, MakeScenesCommands(engine));
  engine.SetHandler(CommandFamily::Audio, MakeAudioCommands(engine));
  engine.SetHandler(CommandFamily::Media, MakeMediaCommands(engine));
  engine.SetHandler(CommandFamily::Replay, MakeReplayCommands(engine));
  engine.SetHandler(CommandFamily::Screens, MakeScreensCommands(engine));
  engine.SetHandler(CommandFamily::Vcam, MakeVcamCommands(engine));
}

}  // namespace brenic::engine::host
