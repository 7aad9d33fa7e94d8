// FakeEngine: an IEngineControl for tests, thread-safe, with the engine's subscription semantics
// (handlers are called on the raising thread, outside the fake's lock; unsubscribing does not wait
// for a call already running). Every member counts its calls.
// - State: a mutable object; Set + RaiseStateChanged from any thread; State() can be slowed or
//   made to throw once.
// - Caps/Meters/FeedConfig/FeedStatus are canned; Meters can be made to throw.
// - Handle is scripted per type (data, none, JSON null, failure with or without code, throw,
//   block until released or for some ms); it records each call and the calls in flight.
// - After MarkDisposed any call of the interface fails the running test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/engine_control.h"

namespace brenic::engine::control::testing {

class FakeEngine : public IEngineControl {
 public:
  struct Reply {
    enum class Kind { Data, None, Null, Fail, Throw, ThrowUnknown } kind = Kind::None;
    boost::json::value data;                // Kind::Data
    std::optional<std::string> code;        // Kind::Fail
    std::optional<std::string> message;     // Kind::Fail, Kind::Throw
    bool block_until_released = false;      // wait for Release() first
    std::chrono::milliseconds delay{0};     // sleep first

    static Reply Of(Kind kind, boost::json::value data = nullptr,
                    std::optional<std::string> code = std::nullopt,
                    std::optional<std::string> message = std::nullopt) {
      Reply reply;
      reply.kind = kind;
      reply.data = std::move(data);
      reply.code = std::move(code);
      reply.message = std::move(message);
      return reply;
    }
  };
  struct Call {
    std::string type;
    std::optional<boost::json::value> data;  // nullopt: absent
  };

  FakeEngine();

  // IEngineControl
  Subscription SubscribeStateChanged(StateChangedHandler handler) override;
  boost::json::object Caps() override;
  boost::json::object State() override;
  boost::json::object Meters() override;
  Subscription SubscribeFeedFrame(FeedFrameHandler handler) override;
  Subscription SubscribeEventRaised(EventRaisedHandler handler) override;
  boost::json::object FeedConfig() override;
  std::optional<boost::json::object> FeedStatus() override;
  ApiResult Handle(std::string_view type, const boost::json::value* data) override;

  // Scripting.
  void Set(const std::string& key, boost::json::value value);
  void Erase(const std::string& key);
  void SetStateDelay(std::chrono::microseconds delay);
  void ThrowFromStateOnce(std::string message);
  void SetMetersThrow(bool on);
  // What FeedStatus returns (none by default).
  void SetFeedStatus(std::optional<boost::json::object> status);
  void ScriptHandle(const std::string& type, Reply reply);
  void Release();  // lets every blocked Handle return
  void MarkDisposed();

  // Raising notifications (on the calling thread).
  void RaiseStateChanged(const std::vector<std::string>& keys);
  void RaiseEvent(std::string_view type, const boost::json::object& data);
  void RaiseFeedFrame(int stream, FeedPacket packet, bool key);
  // A preview-feed packet: 20 bytes of header (byte 6 bit 0 = key frame) and payload bytes.
  static FeedPacket MakePacket(bool key, std::size_t payload_bytes);

  // Observation.
  std::vector<Call> Calls() const;
  int HandleInFlight() const { return in_flight_.load(); }
  int64_t StateCalls() const { return state_calls_.load(); }
  int64_t MetersCalls() const { return meters_calls_.load(); }
  int64_t CapsCalls() const { return caps_calls_.load(); }
  int64_t HandleCalls() const { return handle_calls_.load(); }
  std::size_t SubscriberCount() const;

 private:
  void CheckAlive(const char* what) const;
  template <typename H>
  Subscription Add(std::map<int, H>& handlers, H handler);

  mutable std::mutex mu_;
  std::condition_variable release_cv_;
  boost::json::object state_;                          // guarded by mu_
  std::chrono::microseconds state_delay_{0};           // guarded by mu_
  std::optional<std::string> state_throw_;             // guarded by mu_
  bool meters_throw_ = false;                          // guarded by mu_
  std::optional<boost::json::object> feed_status_;     // guarded by mu_
  std::map<std::string, FakeEngine::Reply> scripts_;  // guarded by mu_
  uint64_t release_generation_ = 0;                    // guarded by mu_
  std::vector<Call> calls_;                            // guarded by mu_
  int next_handler_ = 0;                               // guarded by mu_
  std::map<int, StateChangedHandler> state_handlers_;  // guarded by mu_
  std::map<int, FeedFrameHandler> feed_handlers_;      // guarded by mu_
  std::map<int, EventRaisedHandler> event_handlers_;   // guarded by mu_
  std::atomic<bool> disposed_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int64_t> state_calls_{0}, meters_calls_{0}, caps_calls_{0}, handle_calls_{0};
};

}  // namespace brenic::engine::control::testing
