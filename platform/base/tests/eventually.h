// Eventually: the hang guard every test shares for conditions another thread, a child or a service
// reaches on its own. A bound on waiting, never a timing assertion: the default limit is generous
// for a loaded two-core machine on which ffmpeg, a browser or a sound server starts slowly.
// Polls every 2 ms, or after as long again as the check itself took, so a costly check (a scan of
// /proc, an ffprobe, a request) never keeps a core busy while the components it waits for need it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace brenic::testing {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto checked = std::chrono::steady_clock::now();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now > end) return false;
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(now - checked,
                                                                               std::chrono::milliseconds(2)));
  }
}

}  // namespace brenic::testing
