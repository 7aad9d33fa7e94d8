// The multiview's geometry and texts, as pure functions: the tile grid of the lower half, the
// tally of each tile, the labels and the letterbox that fits a picture into an output window.
// Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/rect_n.h"
#include "core/scene.h"
#include "render/mv_label.h"

namespace brenic::engine::render {

struct MultiviewInput {
  int32_t Input = 0;
  std::string Name;
  bool operator==(const MultiviewInput&) const = default;
};

enum class Tally { Program, Preview, None };  // red, green, grey border

struct MultiviewColor {
  float R, G, B, A;
};

constexpr int32_t kMultiviewWidth = 1920;
constexpr int32_t kMultiviewHeight = 1080;
constexpr int32_t kMultiviewMaxTiles = 16;
constexpr MultiviewColor kMultiviewBackground{0.03f, 0.03f, 0.035f, 1};
constexpr MultiviewColor kPreviewGreen{0.13f, 0.72f, 0.30f, 1};
constexpr MultiviewColor kProgramRed{0.86f, 0.13f, 0.13f, 1};
constexpr MultiviewColor kTransitionAmber{0.568f, 0.366f, 0.198f, 1};
constexpr MultiviewColor kTileGrey{0.16f, 0.16f, 0.18f, 1};
constexpr RectN kPreviewBox{0, 0, 0.5f, 0.5f};
constexpr RectN kProgramBox{0.5f, 0, 0.5f, 0.5f};
constexpr int kBoxBorder = 6;
// The clock: pixels 850..1070 across, 12..76 down.
constexpr float kClockNdc[4] = {-0.114583f, 0.977778f, 0.114583f, 0.859259f};

// Four columns below 9 tiles, else eight; tile i of n in the lower half of the frame.
RectN TileRect(int i, int n);
// Red when the program scene uses the input, or the preview scene does while a transition runs
// (mix >= 0); else green when the preview scene uses it; else grey.
Tally TileTally(const Scene* program, const Scene* preview, float mix, int32_t input);
MultiviewColor TallyColor(Tally tally);
// 5 pixels for red and green, 2 for grey.
int TallyBorder(Tally tally);
// The preview box label, the program box label, then one per tile (at most 16). "en" exactly
// gives English, anything else Arabic. step_down is the load governor's level: from 1 on the
// engine renders the preview on every 2nd or 4th tick, at 3 never, and the preview label says so.
std::vector<MvLabel> MultiviewLabels(const std::string& language, const std::string& preview_scene,
                                     const std::string& program_scene, std::span<const MultiviewInput> inputs,
                                     int32_t step_down = 0);
// NDC rectangle (x0, y0, x1, y1; y up) of a source letterboxed into a window: the largest scale
// that fits, centred.
std::array<float, 4> Letterbox(int32_t source_w, int32_t source_h, int32_t window_w, int32_t window_h);
// NDC of a rectangle in normalised units, the rectangle shrunk by inset pixels of a w x h target.
std::array<float, 4> NdcOf(const RectN& rect, float inset_px = 0, int32_t w = kMultiviewWidth,
                           int32_t h = kMultiviewHeight);

}  // namespace brenic::engine::render
