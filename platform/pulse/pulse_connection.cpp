/*
 * Opens a PulseAudio context on a threaded main loop and runs server and device queries on it
 * synchronously. The owner thread holds the main-loop lock, issues a request with a stack Query as
 * userdata, and Finish calls Wait until the Query is done. libpulse callbacks fill the Query and
 * call Notify, which bumps generation_ and wakes the condition variable. Wait releases the
 * main-loop lock while it sleeps so those callbacks can run, then rechecks the condition, context
 * state, stop flag and deadline.
 */
#include "platform/pulse/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>

#include <algorithm>
#include <memory>

#include "platform/base/thread_name.h"
#include "platform/base/thread_priority.h"
#include "platform/pulse/pulse_error.h"

namespace brenic::platform {

namespace {
// The longest single sleep in Wait, so a stop flag or deadline is noticed at most about 50 ms
// late.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// user is the this pointer registered in the constructor.
void ContextStateCallback(pa_context*, void* user) { static_cast<PulseConnection*>(user)->OnContextState(); }

// Deleter that lets unique_ptr drop the operation reference on every exit from Finish.
struct OperationUnref {
  void operator()(pa_operation* op) const { pa_operation_unref(op); }
};

// PA_CONTEXT_IS_GOOD is false for unconnected, failed and terminated, so those states count as
// ended.
bool ContextEnded(pa_context_state_t state) { return !PA_CONTEXT_IS_GOOD(state); }

// Null strings become "". PortUnavailable is set only when an active port is explicitly marked
// unavailable, so unknown availability counts as available.
PulseDeviceInfo FromSource(const pa_source_info& i) {
  PulseDeviceInfo d;
  d.Name = i.name ? i.name : "";
  d.Description = i.description ? i.description : "";
  d.Index = i.index;
  d.SampleSpec = i.sample_spec;
  d.ChannelMap = i.channel_map;
  d.IsMonitor = i.monitor_of_sink != PA_INVALID_INDEX;
  d.PortUnavailable = i.active_port && i.active_port->available == PA_PORT_AVAILABLE_NO;
  return d;
}

PulseDeviceInfo FromSink(const pa_sink_info& i) {
  PulseDeviceInfo d;
  d.Name = i.name ? i.name : "";
  d.Description = i.description ? i.description : "";
  d.Index = i.index;
  d.SampleSpec = i.sample_spec;
  d.ChannelMap = i.channel_map;
  d.MonitorSourceName = i.monitor_source_name ? i.monitor_source_name : "";
  d.PortUnavailable = i.active_port && i.active_port->available == PA_PORT_AVAILABLE_NO;
  return d;
}
}  // namespace

// What a query's callbacks fill in; lives on the waiting thread's stack until the operation has
// ended or was cancelled under the lock.
struct PulseConnection::Query {
  explicit Query(PulseConnection* c) : connection(c) {}
  PulseConnection* connection;
  std::vector<PulseDeviceInfo> devices;
  PulseServerInfo server;
  int error = 0;
  bool done = false;

  // The end of a list (eol > 0), a failure (eol < 0, e.g. an unknown name), or one item.
  template <typename Info, typename Convert>
  static void Item(pa_context* c, const Info* info, int eol, void* user, Convert convert) {
    auto* q = static_cast<Query*>(user);
    if (eol < 0) {
      q->error = pa_context_errno(c);
      q->done = true;
    } else if (eol > 0) {
      q->done = true;
    } else if (info) {
      q->devices.push_back(convert(*info));
    }
    // Notifies after every callback so Wait rechecks done.
    q->connection->Notify();
  }
  static void SourceItem(pa_context* c, const pa_source_info* i, int eol, void* user) {
    Item(c, i, eol, user, FromSource);
  }
  static void SinkItem(pa_context* c, const pa_sink_info* i, int eol, void* user) { Item(c, i, eol, user, FromSink); }
  // The server-info callback has no end marker, so one call ends the query; a null info leaves
  // both names "".
  static void ServerItem(pa_context*, const pa_server_info* i, void* user) {
    auto* q = static_cast<Query*>(user);
    if (i) {
      q->server.DefaultSinkName = i->default_sink_name ? i->default_sink_name : "";
      q->server.DefaultSourceName = i->default_source_name ? i->default_source_name : "";
    }
    q->done = true;
    q->connection->Notify();
  }
};

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

PulseConnection::PulseConnection(const std::string& server, const std::string& thread_name, bool realtime,
                                 const std::atomic<bool>* stop, std::chrono::milliseconds step_timeout)
    : stop_(stop), step_timeout_(step_timeout), realtime_(realtime) {
  loop_ = pa_threaded_mainloop_new();
  // Nothing has been allocated yet, so there is nothing to free.
  if (!loop_) throw PulseError(PA_ERR_INTERNAL);
  pa_threaded_mainloop_set_name(loop_, CutThreadName(thread_name).c_str());
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Brenic Live");
  if (!context_) {
    // The loop has not started, so it can be freed directly.
    pa_threaded_mainloop_free(loop_);
    throw PulseError(PA_ERR_INTERNAL);
  }
  // The context keeps this pointer until Teardown clears the callback.
  pa_context_set_state_callback(context_, ContextStateCallback, this);
  try {
    // started_ is set only after a successful start, so Teardown knows whether to disconnect and
    // stop the loop.
    if (pa_threaded_mainloop_start(loop_) < 0) throw PulseError(PA_ERR_INTERNAL);
    started_ = true;
    Lock lock(*this);
    // An empty server becomes nullptr, which lets libpulse pick its default.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      throw PulseError(pa_context_errno(context_));
    }
    const bool ready = Wait([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                            Clock::now() + step_timeout_);
    if (!ready) throw PulseError(PA_ERR_TIMEOUT);
  } catch (...) {
    // The destructor does not run for a throwing constructor, so the cleanup happens here.
    Teardown();
    throw;
  }
}

PulseConnection::~PulseConnection() { Teardown(); }

void PulseConnection::Teardown() noexcept {
  // loop_ is null after a teardown, which makes a second call a no-op.
  if (!loop_) return;
  if (started_) {
    {
      Lock lock(*this);
      // The callback is cleared under the lock, so no OnContextState reaches this object once
      // teardown begins.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    // The inner scope has released the lock, which pa_threaded_mainloop_stop requires.
    pa_threaded_mainloop_stop(loop_);
  }
  // The loop thread has stopped, so no callback can run while the context and loop are freed.
  pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  context_ = nullptr;
}

int PulseConnection::LastErrorCode() const { return pa_context_errno(context_); }

void PulseConnection::OnContextState() {
  // The first callback on the main-loop thread raises it: it is the thread that moves the data.
  // (The state change that pa_context_connect makes runs on the caller's thread.)
  if (realtime_ && !raised_ && pa_threaded_mainloop_in_thread(loop_)) {
    raised_ = true;
    ApplyThreadPriority(ThreadPriority::ProAudio);
  }
  Notify();
}

void PulseConnection::Notify() {
  {
    std::lock_guard lock(notify_mu_);
    // A counter rather than a flag: Wait compares it with a snapshot, so a Notify between the
    // snapshot and the sleep is not lost.
    generation_ += 1;
  }
  notify_cv_.notify_all();
}

bool PulseConnection::Wait(const std::function<bool()>& ready, Clock::time_point deadline) {
  for (;;) {
    // ready() is checked first, so a condition that is already true returns true even past the
    // deadline or with stop set.
    if (ready()) return true;
    // A failed context throws with its errno at once instead of waiting out the deadline.
    if (ContextEnded(pa_context_get_state(context_))) throw PulseError(pa_context_errno(context_));
    if (stop_ && stop_->load(std::memory_order_relaxed)) throw PulseStopped();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    uint64_t seen;
    {
      std::lock_guard lock(notify_mu_);
      seen = generation_;  // callbacks need the main-loop lock we hold, so none can slip past
    }
    // Dropping the main-loop lock lets the loop thread run the callbacks that make ready() true.
    pa_threaded_mainloop_unlock(loop_);
    {
      std::unique_lock lock(notify_mu_);
      // With a deadline 120 ms away, the waits run at most 50, 50 and 20 ms, unless a Notify wakes
      // them sooner.
      notify_cv_.wait_until(lock, std::min(deadline, now + kWaitSlice), [&] { return generation_ != seen; });
    }
    // The lock is taken again before ready() runs, so the condition is read under the lock.
    pa_threaded_mainloop_lock(loop_);
  }
}

void PulseConnection::Finish(pa_operation* raw, Query& query) {
  std::unique_ptr<pa_operation, OperationUnref> op(raw);
  // A null operation means libpulse rejected the request immediately.
  if (!op) throw PulseError(pa_context_errno(context_));
  try {
    if (!Wait([&] { return query.done; }, Clock::now() + step_timeout_)) throw PulseError(PA_ERR_TIMEOUT);
  } catch (...) {
    pa_operation_cancel(op.get());  // no callback may touch query after this
    throw;
  }
  // An error recorded by an eol < 0 callback is raised only after the wait has ended.
  if (query.error != 0) throw PulseError(query.error);
}

PulseServerInfo PulseConnection::ServerInfo() {
  Lock lock(*this);
  Query q(this);
  Finish(pa_context_get_server_info(context_, Query::ServerItem, &q), q);
  return q.server;
}

PulseDeviceInfo PulseConnection::Source(const std::string& name) {
  Lock lock(*this);
  Query q(this);
  Finish(pa_context_get_source_info_by_name(context_, name.c_str(), Query::SourceItem, &q), q);
  // A lookup by name that ended without any item is reported as no such entity.
  if (q.devices.empty()) throw PulseError(PA_ERR_NOENTITY);
  return q.devices.front();
}

PulseDeviceInfo PulseConnection::Sink(const std::string& name) {
  Lock lock(*this);
  Query q(this);
  Finish(pa_context_get_sink_info_by_name(context_, name.c_str(), Query::SinkItem, &q), q);
  if (q.devices.empty()) throw PulseError(PA_ERR_NOENTITY);
  return q.devices.front();
}

std::vector<PulseDeviceInfo> PulseConnection::Sources() {
  Lock lock(*this);
  Query q(this);
  Finish(pa_context_get_source_info_list(context_, Query::SourceItem, &q), q);
  // q is discarded on return, so its device list is moved out rather than copied.
  return std::move(q.devices);
}

std::vector<PulseDeviceInfo> PulseConnection::Sinks() {
  Lock lock(*this);
  Query q(this);
  Finish(pa_context_get_sink_info_list(context_, Query::SinkItem, &q), q);
  return std::move(q.devices);
}

}  // namespace brenic::platform
