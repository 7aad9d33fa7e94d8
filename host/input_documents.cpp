/*
 * Names input statuses and writes an input's adjustments as JSON, each fraction as a percentage to
 * 1 decimal.
 */
#include "host/input_documents.h"

#include "host/document_numbers.h"

namespace brenic::engine::host {

namespace json = boost::json;

std::string_view StatusName(InputStatus status) {
  switch (status) {
    case InputStatus::Ok:
      return "ok";
    case InputStatus::NoSignal:
      return "no_signal";
    case InputStatus::Frozen:
      return "frozen";
    case InputStatus::Black:
      return "black";
    case InputStatus::Error:
      return "error";
    // Stopped and any value outside the enumeration both read "stopped".
    default:
      return "stopped";
  }
}

json::object AdjustJsonCore(const InputAdjust& a) {
  // Room for the 13 keys here plus the "delayMs" that AdjustJson appends.
  json::object o(14);
  o.emplace("flipH", a.FlipH);
  o.emplace("flipV", a.FlipV);
  // For example, 0.125f becomes 12.5: the product is taken in float, then rounded half to even.
  o.emplace("brightness", Percent1(a.Brightness));
  o.emplace("contrast", Percent1(a.Contrast));
  o.emplace("saturation", Percent1(a.Saturation));
  o.emplace("sharpness", Percent1(a.Sharpness));
  o.emplace("zoom", Percent1(a.Zoom));
  o.emplace("panX", Percent1(a.PanX));
  o.emplace("panY", Percent1(a.PanY));
  o.emplace("cropL", Percent1(a.CropL));
  o.emplace("cropT", Percent1(a.CropT));
  o.emplace("cropR", Percent1(a.CropR));
  o.emplace("cropB", Percent1(a.CropB));
  return o;
}

json::object AdjustJson(const InputAdjust& adjust, double delay_ms) {
  json::object o = AdjustJsonCore(adjust);
  // The delay is passed through as given, without rounding.
  o.emplace("delayMs", delay_ms);
  return o;
}

}  // namespace brenic::engine::host
