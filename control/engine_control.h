// IEngineControl: everything the control server needs of the engine. The live engine implements
// it; tests use control/testing/fake_engine.h.
// Threads: the documents and Handle are called on the server's threads (command threads run
// commands concurrently, one at a time per client; receive threads build Caps and State for a
// hello; "ctl-pump" builds State; "ctl-meter" builds Meters). Notifications are raised on the engine's threads; the server's handlers never block.
// After ControlServer::Dispose returns, no call of this interface runs or starts.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/api_result.h"
#include "control/subscription.h"

namespace brenic::engine::control {

// Top-level state keys that changed ("mix", "inputs", ...).
using StateChangedHandler = std::function<void(const std::vector<std::string>& keys)>;
// stream 0 "pgm" or 1 "pvw"; a null packet means the stream restarted; key: key frame.
using FeedPacket = std::shared_ptr<const std::vector<uint8_t>>;
using FeedFrameHandler = std::function<void(int stream, FeedPacket packet, bool key)>;
// One engine event ("previewFeed", "thumbs", "snapshot") with its data.
using EventRaisedHandler = std::function<void(std::string_view type, const boost::json::object& data)>;

class IEngineControl {
 public:
  virtual ~IEngineControl() = default;

  virtual Subscription SubscribeStateChanged(StateChangedHandler handler) = 0;
  virtual boost::json::object Caps() = 0;
  virtual boost::json::object State() = 0;
  virtual boost::json::object Meters() = 0;
  virtual Subscription SubscribeFeedFrame(FeedFrameHandler handler) = 0;
  virtual Subscription SubscribeEventRaised(EventRaisedHandler handler) = 0;
  virtual boost::json::object FeedConfig() = 0;
  virtual std::optional<boost::json::object> FeedStatus() = 0;
  // Executes one command. data is null when the request had no "data" (a JSON null is a value).
  virtual ApiResult Handle(std::string_view type, const boost::json::value* data) = 0;
};

}  // namespace brenic::engine::control
