/*
 * Keeps the collected stderr text in a shared State that the pump's line callback and Text both
 * reach under one mutex. The callback captures the shared pointer, so the State stays alive while
 * a pump still runs after the collector is gone. Add shows each line to the observer outside the
 * lock, then appends it and applies the First or Last cap.
 */
#include "platform/process/stderr_collector.h"

#include <mutex>
#include <utility>

#include "platform/process/lines.h"

namespace brenic::platform {

struct StderrCollector::State {
  State(Keep k, size_t l, Observer o) : keep(k), limit(l), observer(std::move(o)) {}

  const Keep keep;
  const size_t limit;
  const Observer observer;
  mutable std::mutex mu;
  std::string text;  // guarded by mu

  void Add(const std::string& line) {
    if (observer) observer(line);
    std::lock_guard lock(mu);
    if (keep == Keep::First) {
      if (text.size() < limit) text.append(line).append("\n");
      return;
    }
    text.append(line).append("\n");
    if (text.size() <= limit) return;
    // Drop whole lines from the front; the last line alone may still be too long.
    size_t cut = 0;
    while (text.size() - cut > limit) {
      const size_t end = text.find('\n', cut);
      if (end == std::string::npos || end + 1 == text.size()) break;
      cut = end + 1;
    }
    // Traced with limit 10: "short\n" plus a 19-byte line of nine two-byte characters makes 25
    // bytes. The loop stops at cut 6 because the next newline ends the text. Then cut = 15 lands
    // on a continuation byte and moves to 16, so the 9 bytes "éééé\n" stay.
    if (text.size() - cut > limit) {
      cut = text.size() - limit;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;  // UTF-8 start
    }
    text.erase(0, cut);
  }
};

StderrCollector::StderrCollector(Keep keep, size_t limit, Observer observer)
    : state_(std::make_shared<State>(keep, limit, std::move(observer))) {}

StderrCollector::~StderrCollector() { Join(); }

void StderrCollector::Start(UniqueFd fd, std::string thread_name) {
  pump_ = Lines::Pump(
      std::move(fd), [state = state_](const std::string& line) { state->Add(line); }, std::move(thread_name));
}

bool StderrCollector::Join(std::chrono::milliseconds timeout) { return pump_.Join(timeout); }

std::string StderrCollector::Text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

}  // namespace brenic::platform
