// GraphicsState: a snapshot of the overlay settings that the host's documents read
// (Compositor::Graphics, taken under the graphics lock). Value type with value equality.
#pragma once

#include <cstdint>
#include <string>

#include "render/corner.h"

namespace brenic::engine::render {

struct GraphicsState {
  bool LogoSet = false;  // a current or pending logo image exists
  bool LogoOn = false;
  Corner LogoCorner = Corner::TopRight;
  float LogoSize = 0.14f;
  float LogoOpacity = 1;
  bool TickerOn = false;
  std::string TickerText;
  float TickerSpeed = 140;
  bool ClockOn = false;
  std::string ClockMode = "clock";
  Corner ClockCorner = Corner::TopLeft;
  int64_t ClockTarget = 0;  // 0 = unset
  bool CardOn = false;
  std::string CardLine1;
  std::string CardLine2;
  std::string CardTheme = "dark";
  bool FtbOn = false;
  std::string TitleStyle = "classic";
  bool operator==(const GraphicsState&) const = default;
};

}  // namespace brenic::engine::render
