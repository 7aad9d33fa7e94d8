// Eventually: the hang guard tests share for conditions another thread or a child reaches on its
// own. Polls every 2 ms until the limit; a bound on waiting, never a timing assertion.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brenic::testing {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brenic::testing
