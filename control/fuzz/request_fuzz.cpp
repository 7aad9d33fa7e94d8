// Fuzzes what a client controls before and after the upgrade: the request head (first byte even)
// and control messages (first byte odd; bit 1 authenticates the client first). Every text the
// server queues in reply must be valid UTF-8 JSON.
#include <cstdlib>
#include <memory>
#include <string>

#include "control/handshake.h"
#include "control/server_core.h"
#include "platform/base/utf8.h"
#include "platform/json/json_parser.h"

namespace {

using namespace brenic::engine::control;
namespace json = boost::json;

// Has no notifications; "throw" raises, "fail" fails with neither code nor message, and every
// other type echoes its data, so error replies and arbitrary reply data all reach the JSON writer.
class StubEngine : public IEngineControl {
 public:
  Subscription SubscribeStateChanged(StateChangedHandler) override { return {}; }
  json::object Caps() override { return {{"caps", 1}}; }
  json::object State() override { return {{"mix", json::object{{"pos", 0.5}}}}; }
  json::object Meters() override { return {}; }
  Subscription SubscribeFeedFrame(FeedFrameHandler) override { return {}; }
  Subscription SubscribeEventRaised(EventRaisedHandler) override { return {}; }
  json::object FeedConfig() override { return {}; }
  std::optional<json::object> FeedStatus() override { return std::nullopt; }
  ApiResult Handle(std::string_view type, const json::value* data) override {
    if (type == "throw") throw std::runtime_error(std::string(type));
    if (type == "fail") return ApiResult::Fail(std::nullopt, std::nullopt);
    return ApiResult::Success(data ? std::optional<json::value>(*data) : std::nullopt);
  }
};

// Twenty-one characters, above the 16-character minimum the server requires.
const std::string kToken = "fuzz-token-0123456789";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // An even first byte selects the request head: every outcome, whether 101 or 400, must carry
  // reply bytes.
  if ((data[0] & 1) == 0) {
    const HandshakeReply reply = EvaluateHandshake(rest);
    if (reply.Reply.empty()) std::abort();
    return 0;
  }
  // Static, so the stub is shared across runs.
  static StubEngine engine;
  // A fresh core per input that is never listened on or started, so no socket or thread exists and
  // OnMessage runs on this thread alone.
  auto core = std::make_shared<ServerCore>(engine, kToken, 0, ControlServerOptions{});
  // A client without a socket; only its outbox is read back.
  Client client(1, brenic::platform::UniqueFd());
  if (data[0] & 2) core->OnMessage(client, R"({"op":"hello","token":")" + kToken + "\"}");
  // The input is made valid UTF-8 first, so the fuzzing covers JSON content rather than byte
  // encoding.
  core->OnMessage(client, brenic::platform::SanitizeUtf8(rest));
  std::shared_ptr<const std::string> text;
  // Texts are taken until the outbox yields anything other than a text; each must be valid UTF-8
  // that parses as JSON.
  while (client.TakeText(text, std::chrono::steady_clock::now()) == Client::Take::Text) {
    if (!brenic::platform::IsValidUtf8(*text) || !brenic::platform::ParseJson(*text)) std::abort();
  }
  return 0;
}
