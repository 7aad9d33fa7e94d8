/*
 * Adapts the monotonic clock helpers to ITimeSource through one stateless function-local instance,
 * shared by every caller of SystemTimeSource.
 */
#include "platform/base/time_source.h"

#include "platform/base/mono_time.h"

namespace brenic::platform {

namespace {

class SystemSource final : public ITimeSource {
 public:
  int64_t Now() override { return MonoNowNs(); }
  int SleepUntil(int64_t deadline_ns) override { return SleepUntilNs(deadline_ns); }
  void Pause() override { CpuRelax(); }
};

}  // namespace

ITimeSource& SystemTimeSource() {
  static SystemSource source;
  return source;
}

}  // namespace brenic::platform
