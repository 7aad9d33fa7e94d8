// The preview-feed fan-out: the engine's packets into every subscribed client's bounded queue
// (the feed threads send them), the per-stream cache that lets a new subscriber start at the
// last key frame, and the three feed commands. Packets are shared, never copied.
#include <sys/eventfd.h>

#include "control/server_core.h"

namespace brenic::engine::control {

namespace json = boost::json;

namespace {

// Returned as the bad_request message when any entry of "streams" is not one of the two names; the
// request then changes nothing, because the whole list is checked first.
constexpr const char* kBadStreams = "streams must be a list of \"pgm\" / \"pvw\"";
// Stream bit mask: bit 0 is stream 0 ("pgm") and bit 1 is stream 1 ("pvw"), so a request without a
// "streams" list acts on both.
constexpr int32_t kBothStreams = 3;

// Reads the key-frame flag from the packet's own bytes (bit 0 of byte 6), because cached packets
// are replayed without the engine's key flag; a packet of six bytes or fewer never counts as a key
// frame.
bool IsKey(const FeedPacket& packet) { return packet->size() > 6 && ((*packet)[6] & 1) != 0; }

}  // namespace

// Mask 3 gives ["pgm","pvw"], mask 2 gives ["pvw"] and 0 gives an empty list; bits above 1 are
// ignored.
json::array ServerCore::StreamNames(int32_t mask) {
  json::array names;
  if (mask & 1) names.emplace_back("pgm");
  if (mask & 2) names.emplace_back("pvw");
  return names;
}

// Checks run in this order: a stream still waiting for its first packet skips non-key packets
// without counting them; a stream in resync counts non-key packets as dropped; a full queue is
// flushed. For example, with 90 packets queued, a non-key packet adds 91 to Dropped and a key
// packet adds 90 and is then queued.
void ServerCore::OfferFeed(Client& client, int stream, const FeedPacket& packet, bool key) {
  const int32_t bit = 1 << stream;
  {
    std::lock_guard lock(client.FeedLock);
    // WaitFirst is set at subscribe time when no valid cache exists; the first key frame clears it
    // and is then queued like any other packet.
    if (client.WaitFirst & bit) {
      if (!key) return;  // nothing usable yet: not a loss
      client.WaitFirst &= ~bit;
    }
    if ((client.Resync & bit) && !key) {
      client.Dropped.fetch_add(1);
      return;
    }
    const auto bytes = static_cast<int64_t>(packet->size());
    if (client.FeedQueue.size() >= kMaxQueuedFrames || client.QueuedBytes + bytes > kMaxQueuedBytes) {
      // The client cannot keep up: drop whole groups of pictures, resume at key frames.
      client.Dropped.fetch_add(static_cast<int64_t>(client.FeedQueue.size()));
      client.FeedQueue.clear();
      client.QueuedBytes = 0;
      // Every subscribed stream, not only this one, must restart at a key frame, because the
      // flushed queue held packets of both.
      client.Resync = client.Subscribed;
      if (!key) {
        client.Dropped.fetch_add(1);
        return;
      }
    }
    // A packet that gets this far is queued, so its stream is no longer in resync; for a non-key
    // packet the bit was already clear.
    client.Resync &= ~bit;
    client.FeedQueue.push_back(packet);
    client.QueuedBytes += static_cast<int32_t>(bytes);
  }
  // The feed thread is woken outside FeedLock, once per queued packet; eventfd adds the writes up.
  eventfd_write(client.FeedSignal.Get(), 1);
}

// Holding clients_mu_ across the cache update and the fan-out means a new subscriber's replay,
// which also runs under it, cannot interleave with live packets.
void ServerCore::OnFeedFrame(int stream, const FeedPacket& packet, bool key) {
  if (stream != 0 && stream != 1) return;
  const auto s = static_cast<std::size_t>(stream);
  std::lock_guard lock(clients_mu_);
  auto& cache = feed_cache_[s];
  if (!packet) {
    // The stream restarted: what is cached no longer continues it.
    cache.clear();
    cache_valid_[s] = false;
    return;
  }
  // Only non-null packets of the two known streams count towards framesIn.
  frames_in_.fetch_add(1);
  // A key frame starts the cache afresh, so a valid cache always begins with a key frame.
  if (key) {
    cache.clear();
    cache_valid_[s] = true;
  }
  if (cache_valid_[s]) {
    // Reserving the cap plus one once keeps push_back from reallocating.
    if (cache.capacity() == 0) cache.reserve(kMaxCachedFrames + 1);
    cache.push_back(packet);
    // After 240 packets without a key frame the cache is dropped until the next one; subscribers
    // arriving meanwhile wait through WaitFirst.
    if (cache.size() > kMaxCachedFrames) {
      cache.clear();
      cache_valid_[s] = false;
    }
  }
  for (const auto& client : clients_) {
    if (client->Subscribed & (1 << stream)) OfferFeed(*client, stream, packet, key);
  }
}

// Takes clients_mu_ and then each FeedLock, in the documented nesting order; the atomic counters
// are read outside FeedLock, so they may differ slightly from "queued".
json::object ServerCore::FeedSubscribers() const {
  json::array list;
  std::lock_guard lock(clients_mu_);
  for (const auto& client : clients_) {
    if (!client->Authenticated.load()) continue;
    std::size_t queued;
    bool waiting;
    {
      std::lock_guard feed(client->FeedLock);
      queued = client->FeedQueue.size();
      waiting = client->Resync != 0;
    }
    json::object o;
    o["client"] = client->Id;
    o["streams"] = StreamNames(client->Subscribed);
    o["sent"] = client->Sent.load();
    o["sentBytes"] = client->SentBytes.load();
    o["dropped"] = client->Dropped.load();
    o["queued"] = queued;
    o["waitingForKeyframe"] = waiting;
    list.push_back(std::move(o));
  }
  json::object out;
  out["subscribers"] = std::move(list);
  return out;
}

ApiResult ServerCore::FeedRequest(Client& client, std::string_view type, const json::value* data) {
  if (type == "previewFeedStatus") {
    std::optional<json::object> status = engine_.FeedStatus();
    json::object reply = status ? std::move(*status) : json::object();
    // No lock is held here; FeedSubscribers takes clients_mu_ itself.
    reply["subscribers"] = FeedSubscribers().at("subscribers");
    reply["you"] = client.Id;
    reply["framesIn"] = frames_in_.load();
    return ApiResult::Success(json::value(std::move(reply)));
  }
  // The whole list is checked before anything changes.
  int32_t set = kBothStreams;
  if (data && data->is_object()) {
    const json::value* streams = data->get_object().if_contains("streams");
    if (streams && streams->is_array()) {
      // Any array, even an empty one, replaces the default, so [] subscribes or unsubscribes
      // nothing; data that is not an object, or a "streams" that is not an array, keeps both
      // streams.
      set = 0;
      for (const json::value& name : streams->get_array()) {
        if (name.is_string() && name.get_string() == "pgm") {
          set |= 1;
        } else if (name.is_string() && name.get_string() == "pvw") {
          set |= 2;
        } else {
          return ApiResult::Fail("bad_request", kBadStreams);
        }
      }
    }
  }
  json::object reply;
  // Request routes only the three feed types here, so past this test only previewFeedSubscribe
  // remains.
  if (type == "previewFeedUnsubscribe") {
    int32_t remaining;
    {
      std::lock_guard lock(clients_mu_);
      client.Subscribed &= ~set;
      remaining = client.Subscribed;
      // FeedLock nests inside clients_mu_ as the lock order allows; clearing Resync keeps the
      // status from reporting a key-frame wait on a stream no longer subscribed.
      std::lock_guard feed(client.FeedLock);
      client.Resync &= ~set;
    }
    reply["streams"] = StreamNames(remaining);
    return ApiResult::Success(json::value(std::move(reply)));
  }
  int32_t subscribed;
  {
    std::lock_guard lock(clients_mu_);
    // Only newly added streams get a replay or a first-key wait; subscribing again to a stream
    // already held changes nothing for it.
    const int32_t added = set & ~client.Subscribed;
    client.Subscribed |= set;
    subscribed = client.Subscribed;
    for (int stream = 0; stream < 2; ++stream) {
      if (!(added & (1 << stream))) continue;
      const auto s = static_cast<std::size_t>(stream);
      if (cache_valid_[s]) {
        // The last key frame and everything since, so the client can decode at once.
        for (const FeedPacket& packet : feed_cache_[s]) OfferFeed(client, stream, packet, IsKey(packet));
      } else {
        std::lock_guard feed(client.FeedLock);
        client.WaitFirst |= 1 << stream;
      }
    }
  }
  reply["streams"] = StreamNames(subscribed);
  // FeedConfig is called after both locks are released.
  reply["feed"] = engine_.FeedConfig();
  return ApiResult::Success(json::value(std::move(reply)));
}

}  // namespace brenic::engine::control
