/*
 * Serves the "displays", "screenOpen" and "screenClose" commands and the "screens" state section
 * by driving a ScreensTarget that opens, marks and removes output windows. Screens are taken out
 * in two steps: MarkClosed hides a screen from every listing at once, and RemoveScreen, done
 * directly or later on the executor, drops it. Open and the deferred removals share mu_. Window
 * closes reported by the target are pruned on the executor and then raise "screens".
 */
#include "host/commands/screens_commands.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "host/commands/live_screens_target.h"
#include "host/live_engine.h"
#include "platform/base/numbers.h"
#include "render/compositor.h"
#include "render/video_engine.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;

// Any kind other than Program or Preview is reported as "multiview".
const char* KindName(ScreenKind kind) {
  switch (kind) {
    case ScreenKind::Program: return "program";
    case ScreenKind::Preview: return "preview";
    default: return "multiview";
  }
}

}  // namespace

ScreensCommands::ScreensCommands(std::unique_ptr<ScreensTarget> target) : target_(std::move(target)) {}

ApiResult ScreensCommands::Handle(std::string_view type, const json::value* data) {
  if (type == "displays") return Displays();
  if (type == "screenOpen") return Open(data);
  if (type == "screenClose") return Close(data);
  return ApiResult::Fail("unknown_type", std::string(type));
}

json::object ScreensCommands::DisplayJson(const DisplayInfo& display) {
  return {{"index", display.Index}, {"name", display.Name}, {"x", display.X},       {"y", display.Y},
          {"w", display.Width},     {"h", display.Height},  {"primary", display.Primary}};
}

json::object ScreensCommands::ScreenJson(const ScreenInfo& screen) {
  json::object o;
  o["id"] = screen.Id;
  o["kind"] = KindName(screen.Kind);
  // A windowed screen has no Display, so display and displayName are null and fullScreen is false.
  o["display"] = screen.Display ? json::value(screen.Display->Index) : json::value(nullptr);
  o["displayName"] = screen.Display ? json::value(screen.Display->Name) : json::value(nullptr);
  o["fullScreen"] = screen.Display.has_value();
  o["w"] = screen.Width;
  o["h"] = screen.Height;
  o["presented"] = screen.Presented;
  o["skipped"] = screen.Skipped;
  // An empty error text is sent as null.
  o["error"] = screen.Error.empty() ? json::value(nullptr) : json::value(screen.Error);
  return o;
}

json::array ScreensCommands::ScreensJson() {
  json::array list;
  // Screens already marked closed but not yet removed are left out, so clients never see a closing
  // window.
  for (const ScreenInfo& screen : target_->Screens())
    if (!screen.Closed) list.push_back(ScreenJson(screen));
  return list;
}

std::optional<json::value> ScreensCommands::Section(std::string_view key) {
  if (key != "screens") return std::nullopt;
  return json::value(ScreensJson());
}

ApiResult ScreensCommands::Displays() {
  std::vector<DisplayInfo> displays;
  try {
    // A failure to list displays becomes a "display_error" answer rather than escaping Handle.
    displays = target_->Displays();
  } catch (const std::exception& e) {
    return ApiResult::Fail("display_error", e.what());
  }
  json::array list;
  for (const DisplayInfo& display : displays) list.push_back(DisplayJson(display));
  return ApiResult::Success(json::object{{"displays", std::move(list)}});
}

void ScreensCommands::Prune() {
  // Drops the entries that MarkClosed or a closed window left behind; callers hold mu_.
  for (const ScreenInfo& screen : target_->Screens())
    if (screen.Closed) target_->RemoveScreen(screen.Id);
}

ApiResult ScreensCommands::Open(const json::value* data) {
  // A missing kind means multiview and a missing lang means "ar"; an unknown kind fails before the
  // lock is taken and before anything changes.
  const std::string kind_text = platform::Str(data, "kind").value_or("multiview");
  ScreenKind kind;
  const char* word;
  if (kind_text == "multiview") {
    kind = ScreenKind::Multiview;
    word = "Multiview";
  } else if (kind_text == "program") {
    kind = ScreenKind::Program;
    word = "Program";
  } else if (kind_text == "preview") {
    kind = ScreenKind::Preview;
    word = "Preview";
  } else {
    return ApiResult::Fail("bad_request", "kind: multiview | program | preview");
  }
  const std::optional<double> display_arg = platform::Num(data, "display");
  const std::string language = platform::Str(data, "lang").value_or("ar");

  std::lock_guard lock(mu_);
  // Prunes first, so leftovers from closed windows do not pile up, then counts only screens that
  // are not closed against kMaxScreens.
  Prune();
  int open = 0;
  for (const ScreenInfo& screen : target_->Screens()) open += screen.Closed ? 0 : 1;
  if (open >= kMaxScreens)
    return ApiResult::Fail("too_many_screens", "at most " + std::to_string(kMaxScreens) + " screens");

  std::optional<DisplayInfo> display;
  bool replaced = false;
  if (display_arg) {
    const int32_t index = platform::ToInt32(*display_arg);
    for (DisplayInfo& candidate : target_->Displays()) {
      if (candidate.Index == index) {
        display = std::move(candidate);
        break;
      }
    }
    // An index that matches no current display fails before any screen is touched.
    if (!display) return ApiResult::Fail("display_not_found", "no such screen");
    // One window per display: the new one replaces what the display showed.
    for (const ScreenInfo& screen : target_->Screens()) {
      if (screen.Closed || !screen.Display || screen.Display->Index != index) continue;
      target_->MarkClosed(screen.Id);
      target_->RemoveScreen(screen.Id);
      replaced = true;
    }
  }

  if (kind == ScreenKind::Multiview) {
    const std::vector<std::string> names = target_->InputNames();
    // The stinger input gets no tile: with names A, B, C and stinger 1, the tiles are (0, A) and
    // (2, C).
    const int32_t stinger = target_->StingerInput();
    std::vector<render::MultiviewInput> tiles;
    for (size_t i = 0; i < names.size(); ++i) {
      const auto input = static_cast<int32_t>(i);
      if (input != stinger) tiles.push_back({input, names[i]});
    }
    target_->SetMultiviewInputs(std::move(tiles), language);
  }

  const std::string title = std::string("Brenic Live \xE2\x80\x94 ") + word;
  ScreenInfo opened;
  try {
    // The callback captures this, so the handler must outlive every window it opens.
    opened = target_->OpenScreen(kind, display, title, [this] { WindowClosed(); });
  } catch (const std::exception& e) {
    // A replaced screen is already gone even though opening failed, so clients still have to be
    // told.
    if (replaced) target_->Raise({"screens"});
    return ApiResult::Fail("screen_error", e.what());
  }
  target_->Raise({"screens"});
  return ApiResult::Success(ScreenJson(opened));
}

ApiResult ScreensCommands::Close(const json::value* data) {
  const bool all = platform::Bool(data, "all").value_or(false);
  const std::optional<double> id_arg = platform::Num(data, "id");
  if (!all && !id_arg) return ApiResult::Fail("bad_request", "id or all");
  // With all set the id is not used, so 0 is only a placeholder.
  const int32_t id = id_arg ? platform::ToInt32(*id_arg) : 0;

  int64_t closed = 0;
  for (const ScreenInfo& screen : target_->Screens()) {
    if (screen.Closed || (!all && screen.Id != id)) continue;
    target_->MarkClosed(screen.Id);
    ++closed;
    auto remove = [this, window = screen.Id] {
      {
        std::lock_guard lock(mu_);
        target_->RemoveScreen(window);
      }
      target_->Raise({"screens"});
    };
    // When the executor does not take the removal, it runs here on the calling thread.
    if (!target_->Post(remove)) remove();
  }
  // Closing all when nothing is open still succeeds, with closed 0.
  if (closed == 0 && !all) return ApiResult::Fail("screen_not_found");
  // Marked screens are already missing from the section, so this raise shows them gone before the
  // removals run.
  target_->Raise({"screens"});
  return ApiResult::Success(json::object{{"closed", closed}});
}

void ScreensCommands::WindowClosed() {
  // Only posts the work, because the window's own thread reports the close and mu_ is taken on the
  // executor.
  target_->Post([this] {
    {
      std::lock_guard lock(mu_);
      Prune();
    }
    target_->Raise({"screens"});
  });
}

void ScreensCommands::Stop() noexcept {
  try {
    std::lock_guard lock(mu_);
    for (const ScreenInfo& screen : target_->Screens()) {
      // Marks every entry, including ones already closed, before removing it.
      target_->MarkClosed(screen.Id);
      target_->RemoveScreen(screen.Id);
    }
  } catch (...) {
    // Stop never throws; the compositor's own disposal closes what is left.
  }
}

std::unique_ptr<CommandHandler> MakeScreensCommands(LiveEngine& engine) {
  // The lambdas hold the engine by reference, so the engine must outlive the handler.
  return std::make_unique<ScreensCommands>(std::make_unique<LiveScreensTarget>(
      engine.Device(), engine.Video().Screens(), engine.Executor(), [&engine] { return engine.InputNames(); },
      [&engine] { return engine.Compositor().StingerInput.load(); },
      [&engine](const std::vector<std::string>& keys) { engine.Raise(keys); }));
}

}  // namespace brenic::engine::host
