// StderrCollector: the error text of one child run, collected from its stderr by a Lines::Pump
// thread, each line followed by "\n", with a cap on what is kept:
// - KeepFirst: a line is added while the text is shorter than the limit when it arrives (so it
//   may end a little above it): the first lines of a failing ffmpeg say why.
// - KeepLast: the newest lines; whole lines are dropped from the front while the text is longer
//   than the limit (one line longer than the limit keeps its tail), so the final error is never
//   pushed out by earlier warnings.
// An optional observer sees every line on the pump thread (logging, progress) before the cap.
//
// Threads: the owner calls Start once and Join after the child has exited (EOF is then
// certain), and reads Text after the join; Text may also be read meanwhile from any thread.
// The pump co-owns the text, so a detached pump never touches freed memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/thread.h"
#include "platform/base/unique_fd.h"

namespace brenic::platform {

class StderrCollector {
 public:
  enum class Keep { First, Last };
  using Observer = std::function<void(const std::string& line)>;

  StderrCollector(Keep keep, size_t limit, Observer observer = {});
  StderrCollector(const StderrCollector&) = delete;
  StderrCollector& operator=(const StderrCollector&) = delete;
  ~StderrCollector();

  // Starts the pump on fd (the child's stderr) under thread_name.
  void Start(UniqueFd fd, std::string thread_name);
  // True once the pump has ended (or never started).
  bool Join(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Thread pump_;
};

}  // namespace brenic::platform
