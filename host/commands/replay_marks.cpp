/*
 * Lists the marks folder's ".ts" files as Mark records, sorted newest first by last write time and
 * cut to a limit. It also writes a time point as local ISO 8601 text with a seven-digit fraction
 * and a signed hours:minutes zone offset. Both are free functions with no shared state.
 */
#include "host/commands/replay_marks.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace brenic::engine::host {

namespace fs = std::filesystem;

std::vector<Mark> ListMarks(const std::string& dir, std::size_t limit) {
  std::vector<Mark> marks;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error from the iterator ends the loop and keeps what was gathered so far; an error on one
  // entry below only skips that file.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".ts") continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const fs::file_time_type written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    Mark mark;
    mark.Id = path.stem().string();
    mark.File = path.string();
    // file_clock has its own epoch, so the write time goes through to_sys and is then cast to the
    // system clock's tick.
    mark.Time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written));
    marks.push_back(std::move(mark));
  }
  // stable_sort keeps directory order among equal times; the cut to limit comes after the sort so
  // the newest files are the ones kept.
  std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.Time > b.Time; });
  if (marks.size() > limit) marks.resize(limit);
  return marks;
}

std::string MarkTimeText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rather than a cast keeps the remainder non-negative for times before the epoch.
  const auto whole = floor<seconds>(time);
  // E.g. 0.5 s past the whole second gives 5000000, printed as ".5000000".
  const auto ticks = duration_cast<nanoseconds>(time - whole).count() / 100;  // 100 ns units
  const std::time_t t = system_clock::to_time_t(whole);
  std::tm local{};
  // When the local conversion fails the result is an empty string.
  if (!localtime_r(&t, &local)) return {};
  // tm_gmtoff is seconds east of UTC; e.g. -19800 gives -330 minutes, magnitude 330, written as
  // "-05:30".
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[128];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(ticks), offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace brenic::engine::host
