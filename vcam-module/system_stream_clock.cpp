// The real StreamClock: an eventfd for wakes and a timerfd armed at the absolute deadline, waited
// on together with poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "vcam-module/stream_clock.h"

namespace brenic::vcam::module {

namespace {

class SystemStreamClock final : public StreamClock {
 public:
  SystemStreamClock()
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~SystemStreamClock() override {
    if (wake_ >= 0) ::close(wake_);
    if (timer_ >= 0) ::close(timer_);
  }

  bool Ready() const override { return wake_ >= 0 && timer_ >= 0; }

  int64_t Now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  void Wait(int64_t deadline, int timeout_ms) override {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {timer_, POLLIN, 0}};
    nfds_t count = 1;
    // Only a real deadline arms the timer. If arming fails, the timer is left out of the poll, and
    // only a wake or timeout_ms ends the wait.
    if (deadline > 0) {
      itimerspec spec{};
      spec.it_value.tv_sec = deadline / 1'000'000'000;
      // Splits the absolute nanoseconds: 1'500'000'000 becomes 1 s and 500'000'000 ns.
      spec.it_value.tv_nsec = deadline % 1'000'000'000;
      if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) count = 2;
    }
    // A signal restarts the poll with the full timeout_ms again.
    while (::poll(fds, count, timeout_ms) < 0 && errno == EINTR) {
    }
    uint64_t drained = 0;
    // One read resets the eventfd counter, so several Wakes before a Wait end just one Wait.
    if (fds[0].revents & POLLIN) (void)!::read(wake_, &drained, sizeof drained);
    if (count == 2) {
      if (fds[1].revents & POLLIN) (void)!::read(timer_, &drained, sizeof drained);
      // Disarmed after every wait, so an expiry left over from this wait cannot end the next one
      // early.
      const itimerspec off{};
      ::timerfd_settime(timer_, 0, &off, nullptr);
    }
  }

  void Wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int wake_;
  int timer_;
};

}  // namespace

std::unique_ptr<StreamClock> StreamClock::System() { return std::make_unique<SystemStreamClock>(); }

}  // namespace brenic::vcam::module
