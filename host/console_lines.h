// The program's console lines on standard output, one JSON object (or plain text) per line, keys
// in their fixed order. Pure builders; any thread. The console thread writes them (console.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace brenic::engine {
class AllocationTracer;
}

namespace brenic::engine::host {

// {"event":"vcamRemoved","hr":N}
std::string RemovalLine(int32_t hr);
// {"event":"recording","path":P}, ASCII only: non-ASCII and HTML-sensitive characters escaped.
std::string RecordingLine(std::string_view path);
// {"event":"listening","url":"ws://127.0.0.1:<port>/v1","port":port,"token":T,"adapter":A}; the
// token only when the engine generated it (null otherwise).
std::string ListeningLine(uint16_t port, const std::optional<std::string>& generated_token,
                          std::string_view adapter);
// {"event":"health","t":"2026-12-14T05:30:00" (local time),"health":{...}}
std::string HealthLine(std::time_t now, const boost::json::object& health);
// {"event":"stopped","health":{...},"inputs":[...],"audio":[...]}
std::string StoppedLine(const boost::json::object& health, const boost::json::array& inputs,
                        const boost::json::array& audio);
// "allocation trace: <MB, 0.0> MB sampled; GCs gen0/1/2 = 0/0/0; render thread os id <id>", then
// "  " + each of the tracer's top 20 entries. The thread id is empty without a frame clock.
std::vector<std::string> AllocationTraceLines(const AllocationTracer& tracer, std::optional<int> render_thread_id);

// Local time in the sortable form "yyyy-MM-ddTHH:mm:ss".
std::string SortableLocalTime(std::time_t t);

}  // namespace brenic::engine::host
