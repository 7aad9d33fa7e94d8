/*
 * Runs a named body on a std::thread and shares a State block between the Thread handle and the
 * thread's own closure. The closure holds its own shared_ptr, so a detached body can still write
 * its id, failure and end markers after the handle is gone. The body first records its ids and
 * name and sets its priority, then runs under a catch-all. It then releases its captures,
 * unregisters its name, marks finished and sets the stopped event, in that order. Join waits on
 * that event and either joins or detaches the std::thread; Running, IsCurrent and Failure read the
 * shared state.
 */
#include "platform/base/thread.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/base/event.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread_name.h"

namespace brenic::platform {

// Owned jointly by the handle and the running closure; every field the two sides exchange is
// atomic, an event, or the failure slot.
struct Thread::State {
  std::string name;
  Event stopped;
  std::atomic<int> tid{0};
  // A default thread id matches no thread, so IsCurrent stays false until the body has stored its
  // id.
  std::atomic<std::thread::id> id{};
  std::atomic<bool> finished{false};
  SharedSlot<std::exception_ptr> failure;
};

namespace {

// Rethrows only to reach the message: std::exception types print what(), and anything else gets a
// generic line.
void ReportFailure(const std::string& name, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %s ended on an error: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %s ended on an unknown error\n", name.c_str());
  }
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> body, ThreadPriority priority)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // The closure captures its own copy of state_, which keeps the State alive even after the handle
  // is destroyed or detached.
  thread_ = std::thread([state = state_, body = std::move(body), priority]() mutable {
    // The ids are stored before anything else, so IsCurrent and OsThreadId work from the body's
    // first line.
    state->tid.store(CurrentThreadId());
    state->id.store(std::this_thread::get_id());
    SetCurrentThreadName(state->name);
    ApplyThreadPriority(priority);
    try {
      body();
    } catch (...) {
      auto error = std::current_exception();
      state->failure.Store(std::make_shared<const std::exception_ptr>(error));
      ReportFailure(state->name, error);
    }
    // The captures are released before finished and stopped are set, so a caller that sees the end
    // can rely on the body's shared objects no longer being held by it.
    body = nullptr;  // drop what the body co-owns before announcing the end
    // Unregistering before the stopped event means ThreadFullName already returns empty once Join
    // has returned true.
    UnregisterCurrentThread();
    state->finished.store(true);
    state->stopped.Set();
  });
}

// The current thread is joined first because assigning over a joinable std::thread would call
// std::terminate.
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    JoinIfJoinable();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() { JoinIfJoinable(); }

void Thread::JoinIfJoinable() noexcept {
  if (thread_.joinable()) Join();
}

bool Thread::Running() const { return state_ && !state_->finished.load(); }

bool Thread::IsCurrent() const { return state_ && state_->id.load() == std::this_thread::get_id(); }

bool Thread::Join(std::chrono::milliseconds timeout) noexcept {
  // The handle is not joinable when it was never started, was already joined, or was detached;
  // only the detached case with a body still running waits again.
  if (!thread_.joinable()) {
    // Detached by an earlier bounded join: a later join still waits, up to its own bound.
    if (!Running() || IsCurrent()) return !Running();
    return state_->stopped.WaitFor(timeout);
  }
  if (IsCurrent()) {
    // Called from inside the body: it cannot wait for itself; let it end on its own.
    thread_.detach();
    return false;
  }
  if (state_->stopped.WaitFor(timeout)) {
    thread_.join();
    return true;
  }
  // Timing out detaches the thread; its closure still co-owns State, so stopped and finished stay
  // valid for any later join.
  std::fprintf(stderr, "thread %s did not stop within %lld ms; left running\n", state_->name.c_str(),
               static_cast<long long>(timeout.count()));
  thread_.detach();
  return false;
}

std::exception_ptr Thread::Failure() const {
  if (!state_) return nullptr;
  // An empty slot means no exception escaped, which is reported as a null exception_ptr.
  auto failure = state_->failure.Load();
  return failure ? *failure : nullptr;
}

int Thread::OsThreadId() const { return state_ ? state_->tid.load() : 0; }

const std::string& Thread::Name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

}  // namespace brenic::platform
