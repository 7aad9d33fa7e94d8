/*
 * Builds the single-line texts the program prints on its console: the removal, recording,
 * listening, health and stopped events as one JSON object each, plus the plain lines of the
 * allocation trace. Each event sets "event" first and then its fields in a fixed order before
 * serialising with ToJson; RemovalLine assembles its text directly.
 */
#include "host/console_lines.h"

#include <boost/json/value.hpp>

#include "core/allocation_tracer.h"
#include "platform/base/numbers.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {

namespace json = boost::json;

std::string RemovalLine(int32_t hr) {
  // The code is printed as a signed decimal number.
  return "{\"event\":\"vcamRemoved\",\"hr\":" + std::to_string(hr) + "}";
}

std::string RecordingLine(std::string_view path) {
  json::object line;
  line["event"] = "recording";
  line["path"] = path;
  // The path is the only field written with HTML-safe escaping.
  return platform::ToJson(line, platform::JsonEscaping::HtmlSafe);
}

std::string ListeningLine(uint16_t port, const std::optional<std::string>& generated_token,
                          std::string_view adapter) {
  json::object line;
  line["event"] = "listening";
  line["url"] = "ws://127.0.0.1:" + std::to_string(port) + "/v1";
  line["port"] = port;
  if (generated_token) {
    line["token"] = *generated_token;
  } else {
    // The token is JSON null when none was generated.
    line["token"] = nullptr;
  }
  line["adapter"] = adapter;
  return platform::ToJson(line);
}

std::string SortableLocalTime(std::time_t t) {
  std::tm local{};
  // A time that cannot be converted gives an empty string.
  if (!::localtime_r(&t, &local)) return {};
  char text[64];
  // Local time without a zone, fixed-width and zero-padded, so the texts sort in time order.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text, n);
}

std::string HealthLine(std::time_t now, const json::object& health) {
  json::object line;
  line["event"] = "health";
  line["t"] = SortableLocalTime(now);
  line["health"] = health;
  return platform::ToJson(line);
}

std::string StoppedLine(const json::object& health, const json::array& inputs, const json::array& audio) {
  json::object line;
  line["event"] = "stopped";
  line["health"] = health;
  line["inputs"] = inputs;
  line["audio"] = audio;
  return platform::ToJson(line);
}

std::vector<std::string> AllocationTraceLines(const AllocationTracer& tracer, std::optional<int> render_thread_id) {
  // No collector here: the three collection counts are 0.
  std::vector<std::string> lines{"allocation trace: " + platform::FormatFixed(tracer.SampledMegabytes(), 1) +
                                 " MB sampled; GCs gen0/1/2 = 0/0/0; render thread os id " +
                                 (render_thread_id ? std::to_string(*render_thread_id) : std::string())};
  // At most twenty entries, each indented by two spaces under the summary line.
  for (const std::string& entry : tracer.Top(20)) lines.push_back("  " + entry);
  return lines;
}

}  // namespace brenic::engine::host
