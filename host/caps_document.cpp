/*
 * Assembles the capability document from the transition catalogue, the profile catalogue and fixed
 * values; only the adapter name varies per call. Transitions keep the catalogue's order, and each
 * profile becomes an object with name, canvas and inputs.
 */
#include "host/caps_document.h"

#include <boost/json/array.hpp>

#include "core/profile_catalog.h"
#include "core/transition.h"

namespace brenic::engine::host {

namespace json = boost::json;

json::object CapsJson(std::string_view adapter) {
  json::array transitions;
  for (const std::string_view id : TransitionSpec::Catalogue) transitions.emplace_back(id);
  json::array profiles;
  for (const CapabilityProfile& profile : ProfileCatalog::All()) {
    json::object p;
    p["name"] = profile.Name();
    p["canvas"] = profile.Canvas();
    p["inputs"] = profile.Inputs;
    profiles.push_back(std::move(p));
  }
  json::object caps;
  caps["transitions"] = std::move(transitions);
  caps["tbar"] = true;
  caps["maxInputs"] = 16;
  caps["pixelFormats"] = json::array{"NV12", "YUY2", "UYVY", "BGRA", "MJPEG(decoded)"};
  caps["profiles"] = std::move(profiles);
  // syncMs gives the allowed range, 0 to 5000, the same bounds that audioSet checks.
  caps["audio"] = json::object{{"rate", 48000}, {"syncMs", json::array{0, 5000}}};
  caps["adapter"] = adapter;
  caps["previewFeed"] =
      json::object{{"streams", json::array{"pgm", "pvw"}}, {"wire", "QPNX/1"}, {"codec", "h264-annexb"}};
  // Sizes are given as "WxH" strings, and one rate applies to all of them.
  caps["vcam"] = json::object{{"name", "Brenic Live Camera"},
                              {"sizes", json::array{"1920x1080", "1280x720", "960x540", "640x360"}},
                              {"fps", 30}};
  return caps;
}

}  // namespace brenic::engine::host
