/*
 * Converts the compositor's overlay snapshots to JSON: corner words in both directions, one entry
 * per picture-in-picture slot, and one object per graphics overlay. Sizes and opacity stored as
 * fractions are written as whole percentages through PercentWhole.
 */
#include "host/graphics_documents.h"

#include <boost/json/value.hpp>

#include "host/document_numbers.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {

namespace json = boost::json;

std::optional<render::Corner> ParseCorner(std::string_view text) {
  // Exact, case-sensitive comparison: "TL" or " tl" yields none.
  if (text == "tl") return render::Corner::TopLeft;
  if (text == "tr") return render::Corner::TopRight;
  if (text == "bl") return render::Corner::BottomLeft;
  if (text == "br") return render::Corner::BottomRight;
  return std::nullopt;
}

std::string_view CornerId(render::Corner corner) {
  switch (corner) {
    case render::Corner::TopLeft: return "tl";
    case render::Corner::TopRight: return "tr";
    case render::Corner::BottomLeft: return "bl";
    // Covers BottomRight and any value outside the four, so the result is always a word that
    // ParseCorner accepts.
    default: return "br";
  }
}

json::array PipsJson(const std::array<render::PipInfo, 4>& pips) {
  json::array list;
  for (size_t i = 0; i < pips.size(); ++i) {
    const render::PipInfo& p = pips[i];
    // Slots are numbered from 1 (array index 2 is slot 3), and a slot without a scene name has
    // "scene": null.
    list.push_back(json::object{{"slot", static_cast<int64_t>(i + 1)},
                                {"on", p.On},
                                {"scene", p.SceneName ? json::value(*p.SceneName) : json::value(nullptr)},
                                {"corner", CornerId(p.Where)},
                                {"size", PercentWhole(p.Size)}});
  }
  return list;
}

json::object GraphicsJson(const render::GraphicsState& g) {
  json::object o;
  o["logo"] = json::object{{"set", g.LogoSet},
                           {"on", g.LogoOn},
                           {"corner", CornerId(g.LogoCorner)},
                           {"size", PercentWhole(g.LogoSize)},
                           {"opacity", PercentWhole(g.LogoOpacity)}};
  // The ticker speed is written through FloatToDouble without rounding, unlike the percentage
  // fields.
  o["ticker"] = json::object{{"on", g.TickerOn}, {"text", g.TickerText}, {"speed", platform::FloatToDouble(g.TickerSpeed)}};
  o["clock"] = json::object{{"on", g.ClockOn},
                            {"mode", g.ClockMode},
                            {"corner", CornerId(g.ClockCorner)},
                            {"target", g.ClockTarget}};
  o["card"] = json::object{{"on", g.CardOn}, {"line1", g.CardLine1}, {"line2", g.CardLine2}, {"theme", g.CardTheme}};
  // "ftb" is a bare boolean, not an object like the other sections.
  o["ftb"] = g.FtbOn;
  o["titleStyle"] = g.TitleStyle;
  return o;
}

}  // namespace brenic::engine::host
