/*
 * Implements the FakeEngine test double, with one mutex guarding the scripted state, the handler
 * maps, the scripts and the call log. Subscribing stores a handler under a fresh id and returns a
 * Subscription whose closure erases that id. Raise methods copy the current handlers under the
 * lock and call them outside it. Handle logs each call, copies the script for its type, may wait
 * for a Release generation and sleep, then answers by the script's kind. Interface calls after
 * MarkDisposed record a non-fatal test failure but still return their result.
 */
#include "control/testing/fake_engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace brenic::engine::control::testing {

namespace json = boost::json;

// Seeding mix, inputs and audio means State() returns these keys before any Set.
FakeEngine::FakeEngine() {
  state_["mix"] = json::object{{"pos", 0}};
  state_["inputs"] = json::array{};
  state_["audio"] = json::array{};
}

void FakeEngine::CheckAlive(const char* what) const {
  if (disposed_.load()) ADD_FAILURE() << what << " called after the server was disposed";
}

// Ids come from next_handler_ and are never reused, so erasing one never removes a later handler.
// The closure captures this and the map by reference, so the Subscription must not outlive the
// fake.
template <typename H>
Subscription FakeEngine::Add(std::map<int, H>& handlers, H handler) {
  std::lock_guard lock(mu_);
  const int id = next_handler_++;
  handlers.emplace(id, std::move(handler));
  return Subscription([this, &handlers, id] {
    std::lock_guard inner(mu_);
    handlers.erase(id);
  });
}

Subscription FakeEngine::SubscribeStateChanged(StateChangedHandler handler) {
  return Add(state_handlers_, std::move(handler));
}
Subscription FakeEngine::SubscribeFeedFrame(FeedFrameHandler handler) {
  return Add(feed_handlers_, std::move(handler));
}
Subscription FakeEngine::SubscribeEventRaised(EventRaisedHandler handler) {
  return Add(event_handlers_, std::move(handler));
}

std::size_t FakeEngine::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return state_handlers_.size() + feed_handlers_.size() + event_handlers_.size();
}

json::object FakeEngine::Caps() {
  CheckAlive("Caps");
  ++caps_calls_;
  return json::object{{"profile", "test"}, {"inputs", 4}};
}

json::object FakeEngine::State() {
  CheckAlive("State");
  ++state_calls_;
  // The throw is consumed under the lock, so only the next call fails. The delay is read under the
  // lock but slept outside it, so Set and other calls are not blocked. The state is copied after
  // the sleep, so a Set made during the sleep is seen.
  std::chrono::microseconds delay;
  {
    std::lock_guard lock(mu_);
    if (state_throw_) {
      const std::string message = *state_throw_;
      state_throw_.reset();
      throw std::runtime_error(message);
    }
    delay = state_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  return state_;
}

json::object FakeEngine::Meters() {
  CheckAlive("Meters");
  ++meters_calls_;
  std::lock_guard lock(mu_);
  if (meters_throw_) throw std::runtime_error("meters failed");
  return json::object{{"master", json::array{-12.5, -std::numeric_limits<double>::infinity()}}};
}

json::object FakeEngine::FeedConfig() {
  CheckAlive("FeedConfig");
  return json::object{{"width", 640}, {"height", 360}};
}

std::optional<json::object> FakeEngine::FeedStatus() {
  CheckAlive("FeedStatus");
  std::lock_guard lock(mu_);
  return feed_status_;
}

void FakeEngine::SetFeedStatus(std::optional<json::object> status) {
  std::lock_guard lock(mu_);
  feed_status_ = std::move(status);
}

ApiResult FakeEngine::Handle(std::string_view type, const json::value* data) {
  CheckAlive("Handle");
  ++handle_calls_;
  // Leave's destructor decrements on every exit, including both throws below, so HandleInFlight
  // counts only calls still running.
  ++in_flight_;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{in_flight_};
  FakeEngine::Reply script;
  {
    std::unique_lock lock(mu_);
    calls_.push_back(Call{std::string(type), data ? std::optional<json::value>(*data) : std::nullopt});
    // The script is copied, so rescripting while this call waits does not change its reply.
    if (auto it = scripts_.find(std::string(type)); it != scripts_.end()) script = it->second;
    // The wait compares generations, not a flag, so a Release made before this call does not let
    // it through. For example, it captures 3, and the next Release makes 4 and frees every waiter.
    if (script.block_until_released) {
      const uint64_t generation = release_generation_;
      release_cv_.wait(lock, [&] { return release_generation_ != generation; });
    }
  }
  if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
  using Kind = FakeEngine::Reply::Kind;
  switch (script.kind) {
    case Kind::Data: return ApiResult::Success(script.data);
    case Kind::None: return ApiResult::Success();
    case Kind::Null: return ApiResult::Success(json::value(nullptr));
    case Kind::Fail: return ApiResult::Fail(script.code, script.message);
    case Kind::Throw: throw std::runtime_error(script.message.value_or("failed"));
    case Kind::ThrowUnknown: throw 42;
  }
  // Reached only for a kind value outside the enum.
  return ApiResult::Success();
}

void FakeEngine::Set(const std::string& key, json::value value) {
  std::lock_guard lock(mu_);
  state_[key] = std::move(value);
}

void FakeEngine::Erase(const std::string& key) {
  std::lock_guard lock(mu_);
  state_.erase(key);
}

void FakeEngine::SetStateDelay(std::chrono::microseconds delay) {
  std::lock_guard lock(mu_);
  state_delay_ = delay;
}

void FakeEngine::ThrowFromStateOnce(std::string message) {
  std::lock_guard lock(mu_);
  state_throw_ = std::move(message);
}

void FakeEngine::SetMetersThrow(bool on) {
  std::lock_guard lock(mu_);
  meters_throw_ = on;
}

void FakeEngine::ScriptHandle(const std::string& type, Reply script) {
  std::lock_guard lock(mu_);
  scripts_[type] = std::move(script);
}

void FakeEngine::Release() {
  {
    std::lock_guard lock(mu_);
    ++release_generation_;
  }
  release_cv_.notify_all();
}

void FakeEngine::MarkDisposed() { disposed_.store(true); }

// Handlers run on the caller's thread without the lock, so they may call State or unsubscribe
// without deadlock. One removed meanwhile can still run once.
void FakeEngine::RaiseStateChanged(const std::vector<std::string>& keys) {
  std::vector<StateChangedHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : state_handlers_) handlers.push_back(h);
  }
  for (const auto& h : handlers) h(keys);
}

void FakeEngine::RaiseEvent(std::string_view type, const json::object& data) {
  std::vector<EventRaisedHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : event_handlers_) handlers.push_back(h);
  }
  for (const auto& h : handlers) h(type, data);
}

void FakeEngine::RaiseFeedFrame(int stream, FeedPacket packet, bool key) {
  std::vector<FeedFrameHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : feed_handlers_) handlers.push_back(h);
  }
  for (const auto& h : handlers) h(stream, packet, key);
}

FeedPacket FakeEngine::MakePacket(bool key, std::size_t payload_bytes) {
  // A zeroed 20-byte header is followed by the payload. MakePacket(true, 100) gives 120 bytes with
  // byte 6 set to 1.
  auto packet = std::make_shared<std::vector<uint8_t>>(20 + payload_bytes, uint8_t{0});
  (*packet)[6] = key ? 1 : 0;
  return packet;
}

// The log is returned as a copy, so callers can scan it while Handle keeps appending.
std::vector<FakeEngine::Call> FakeEngine::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace brenic::engine::control::testing
