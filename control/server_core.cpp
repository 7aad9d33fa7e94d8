/*
 * Implements ServerCore's protocol half: each client text is parsed and answered, a hello
 * authenticates it, and requests go to the feed handling or the engine and come back as "res"
 * replies. Events and meters are broadcast to authenticated clients. The state pump batches
 * changed keys into numbered patches and gives a full state to any client that lost a state
 * message. Each outgoing message is serialized once and shared; whenever Enqueue reports a lost
 * state message, the pump is asked for a pass.
 */
#include "control/server_core.h"

#include <algorithm>
#include <exception>

#include "platform/crypto/crypto.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::control {

namespace json = boost::json;

namespace {

bool IsFeedType(std::string_view type) {
  return type == "previewFeedSubscribe" || type == "previewFeedUnsubscribe" ||
         type == "previewFeedStatus";
}

std::shared_ptr<const std::string> Text(const json::object& message) {
  return std::make_shared<const std::string>(platform::ToJson(message));
}

// The reply's "id": a string's value, a number's literal text, "True"/"False", an object's or
// array's compact JSON; null (and a missing id) gives none.
std::optional<std::string> IdText(const json::value* id, const std::string& literal) {
  if (!id) return std::nullopt;
  switch (id->kind()) {
    case json::kind::null: return std::nullopt;
    case json::kind::string: return std::string(id->get_string());
    case json::kind::bool_: return std::string(id->get_bool() ? "True" : "False");
    case json::kind::int64:
    case json::kind::uint64:
    // Numbers use the literal text ParseJson returned for "id" instead of re-serialized values.
    case json::kind::double_: return literal;
    default: return platform::ToJson(*id);
  }
}

json::value OptionalText(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::string(*text);
}

}  // namespace

ServerCore::ServerCore(IEngineControl& engine, std::string token, uint16_t port,
                       ControlServerOptions options)
    : engine_(engine), token_(std::move(token)), options_(std::move(options)), port_(port) {}

// Used for every failure reply; a missing id or message is written as JSON null.
json::object ServerCore::Err(const std::optional<std::string>& id, std::string_view code,
                             const std::optional<std::string>& msg) {
  json::object reply;
  reply["op"] = "res";
  reply["id"] = OptionalText(id);
  reply["ok"] = false;
  reply["code"] = json::string(code);
  reply["msg"] = OptionalText(msg);
  return reply;
}

void ServerCore::Send(Client& client, const json::object& message) {
  // A true Enqueue result means this client lost a state message, so the pump is asked for a
  // full-state pass.
  if (client.Enqueue(Text(message), Client::TextKind::Reply)) RequestStatePass();
}

bool ServerCore::EnqueueAll(const std::shared_ptr<const std::string>& text, Client::TextKind kind,
                            bool meters_only) {
  bool lost_state = false;
  std::lock_guard lock(clients_mu_);
  for (const auto& client : clients_) {
    if (!client->Authenticated.load()) continue;
    if (meters_only && !client->Meters.load()) continue;
    lost_state |= client->Enqueue(text, kind);
  }
  return lost_state;
}

void ServerCore::Broadcast(const json::object& message, bool meters_only) {
  if (EnqueueAll(Text(message), Client::TextKind::Other, meters_only)) RequestStatePass();
}

// Returns whether the connection stays: always true once authenticated, even for bad input, and
// false before authentication, including for invalid JSON.
bool ServerCore::OnMessage(Client& client, std::string_view text) {
  auto parsed = platform::ParseJson(text, "id");
  if (!parsed) {
    Send(client, Err(std::nullopt, "bad_request", "invalid JSON"));
    return client.Authenticated.load();
  }
  static const json::object kEmpty;
  // A root that is not an object acts as an empty one, so op is "" and fails both op checks.
  const json::object& root = parsed->root.is_object() ? parsed->root.get_object() : kEmpty;
  const json::value* op_value = root.if_contains("op");
  const std::string_view op =
      op_value && op_value->is_string() ? std::string_view(op_value->get_string()) : "";
  if (client.Authenticated.load()) {
    if (op == "req") {
      Request(client, root, parsed->literal);
    } else {
      Send(client, Err(std::nullopt, "bad_request", "op must be req"));
    }
    return true;
  }
  // A wrong or missing token, or any op other than hello, gets "unauthorized" as the last text and
  // completes the outbox; a second hello after authentication gets "op must be req" instead.
  if (op == "hello" && Hello(client, root)) return true;
  json::object error;
  error["op"] = "error";
  error["code"] = "unauthorized";
  Send(client, error);
  client.CompleteOutbox();
  return false;
}

bool ServerCore::Hello(Client& client, const json::object& root) {
  const json::value* token = root.if_contains("token");
  if (!token || !token->is_string()) return false;
  const auto& given = token->get_string();
  // A constant-time comparison keeps the time taken from depending on how many leading characters
  // match.
  if (!platform::ConstantTimeEquals(std::string_view(given.data(), given.size()), token_)) {
    return false;
  }
  json::object welcome;
  welcome["op"] = "welcome";
  welcome["engine"] = options_.EngineVersion;
  welcome["proto"] = 1;
  // Caps is built before state_mu_ is taken, so this engine call does not hold up state passes.
  welcome["caps"] = engine_.Caps();
  const json::value* meters = root.if_contains("meters");
  // One state lock across the welcome, the full state and its number, so no patch can reach
  // this client before them and its sequence numbers only grow.
  std::lock_guard state_lock(state_mu_);
  json::object state;
  state["op"] = "state";
  // Placing seq first keeps its place in the written JSON, since boost::json objects keep
  // insertion order; the real number is set once the state is built.
  state["seq"] = 0;
  state["full"] = true;
  state["patch"] = engine_.State();
  // The number is taken after State under the same lock: if the last patch was 7, this state goes
  // out as 8 and the next patch as 9.
  state["seq"] = ++state_seq_;
  bool lost_state = client.Enqueue(Text(welcome), Client::TextKind::Welcome);
  lost_state |= client.Enqueue(Text(state), Client::TextKind::FullState);
  // Only an explicit false turns meters off; a missing or non-boolean "meters" keeps them on.
  if (meters && meters->is_bool() && !meters->get_bool()) client.Meters.store(false);
  // Set only after both texts are queued, because broadcasts and the pump skip unauthenticated
  // clients and so cannot get ahead of the welcome.
  client.Authenticated.store(true);
  if (lost_state) RequestStatePass();
  return true;
}

void ServerCore::Request(Client& client, const json::object& root, const std::string& id_literal) {
  const std::optional<std::string> id = IdText(root.if_contains("id"), id_literal);
  const json::value* type_value = root.if_contains("type");
  const std::string type =
      type_value && type_value->is_string() ? std::string(type_value->get_string()) : std::string();
  const json::value* data = root.if_contains("data");
  ApiResult result;
  try {
    // Exceptions from either path become internal_error replies carrying the masked message.
    result = IsFeedType(type) ? FeedRequest(client, type, data) : engine_.Handle(type, data);
  } catch (const std::exception& e) {
    result = ApiResult::Fail("internal_error", MaskError(e.what()));
  } catch (...) {
    result = ApiResult::Fail("internal_error", MaskError("unknown error"));
  }
  if (!result.Ok) {
    // A failure without a code is reported as "error".
    Send(client, Err(id, result.Code ? *result.Code : "error", result.Message));
    return;
  }
  json::object reply;
  reply["op"] = "res";
  reply["id"] = OptionalText(id);
  reply["ok"] = true;
  // A missing or null result data is sent as {}.
  if (result.Data && !result.Data->is_null()) {
    reply["data"] = std::move(*result.Data);
  } else {
    reply["data"] = json::object();
  }
  Send(client, reply);
}

// Called on the engine's threads; it only records keys, each once in first-raise order, and wakes
// the pump, so it never waits on the engine or client queues.
void ServerCore::OnStateChanged(const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(dirty_mu_);
    for (const auto& key : keys) {
      if (std::find(dirty_keys_.begin(), dirty_keys_.end(), key) == dirty_keys_.end()) {
        dirty_keys_.push_back(key);
      }
    }
  }
  dirty_cv_.notify_one();
}

void ServerCore::RequestStatePass() {
  {
    std::lock_guard lock(dirty_mu_);
    state_pass_wanted_ = true;
  }
  dirty_cv_.notify_one();
}

void ServerCore::OnEventRaised(std::string_view type, const json::object& data) {
  json::object event;
  event["op"] = "evt";
  event["type"] = json::string(type);
  event["data"] = data;
  Broadcast(event, false);
}

void ServerCore::PumpLoop() {
  for (;;) {
    std::vector<std::string> keys;
    {
      std::unique_lock lock(dirty_mu_);
      // A full-state wish without keys still runs a pass, which then sends only full states.
      dirty_cv_.wait(lock, [&] {
        return closing_.load() || !dirty_keys_.empty() || state_pass_wanted_;
      });
      // Closing wins over pending keys, which are dropped.
      if (closing_.load()) return;
      keys.swap(dirty_keys_);
      state_pass_wanted_ = false;
    }
    // An exception ends only this pass, and its keys are lost; the loop goes back to waiting.
    try {
      PumpPass(std::move(keys));
    } catch (const std::exception& e) {
      SetLastError(e.what());
    } catch (...) {
      SetLastError("unknown error");
    }
  }
}

// Every pass takes a new number even when nothing is sent, so a client's numbers only grow but may
// skip.
void ServerCore::PumpPass(std::vector<std::string> keys) {
  bool lost_state = false;
  {
    std::lock_guard state_lock(state_mu_);
    json::object state = engine_.State();
    json::object message;
    message["op"] = "state";
    message["seq"] = 0;
    json::object patch;
    for (const auto& key : keys) {
      // Keys missing from the engine's state are left out, so a patch can be {}.
      if (const json::value* value = state.if_contains(key)) patch[key] = *value;
    }
    message["patch"] = std::move(patch);
    std::shared_ptr<const std::string> patch_text, full_text;
    const int64_t seq = ++state_seq_;
    message["seq"] = seq;
    patch_text = Text(message);
    // clients_mu_ nests inside state_mu_, as the lock order allows.
    std::lock_guard lock(clients_mu_);
    for (const auto& client : clients_) {
      if (!client->Authenticated.load()) continue;
      if (client->TakeFullStateWish()) {
        // This client lost a state message: give it the whole state under this pass's number.
        if (!full_text) {
          json::object full;
          full["op"] = "state";
          full["seq"] = seq;
          full["full"] = true;
          full["patch"] = std::move(state);
          full_text = Text(full);
        }
        lost_state |= client->Enqueue(full_text, Client::TextKind::FullState);
      } else if (!keys.empty()) {
        lost_state |= client->Enqueue(patch_text, Client::TextKind::StatePatch);
      }
    }
  }
  // Asked after state_mu_ is released; RequestStatePass takes dirty_mu_, which nests with no other
  // lock.
  if (lost_state) RequestStatePass();
}

// Skips the engine's Meters call entirely when no authenticated client wants meters.
void ServerCore::MeterTick() {
  bool wanted = false;
  {
    std::lock_guard lock(clients_mu_);
    for (const auto& client : clients_) {
      if (client->Authenticated.load() && client->Meters.load()) {
        wanted = true;
        break;
      }
    }
  }
  if (!wanted) return;
  json::object event;
  event["op"] = "evt";
  event["type"] = "meters";
  event["data"] = engine_.Meters();
  Broadcast(event, true);
}

void ServerCore::SetLastError(std::string message) { last_error_.Emplace(std::move(message)); }

// Without a mask the text goes out unchanged.
std::string ServerCore::MaskError(std::string_view text) const {
  return options_.MaskError ? options_.MaskError(text) : std::string(text);
}

}  // namespace brenic::engine::control
