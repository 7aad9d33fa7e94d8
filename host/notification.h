// Notification: one of the live engine's events (StateChanged, FeedFrame, EventRaised). Any thread
// may subscribe or unsubscribe at any time; the handler list is replaced whole (copy on write), so
// a raise reads it once without waiting for subscribers and calls the handlers with no lock held.
// Each handler is called in its own guard: one that throws does not keep the others from the
// event. A handler removed while a raise runs may still be called by that raise. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "control/subscription.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine::host {

template <typename... Args>
class Notification {
 public:
  using Handler = std::function<void(Args...)>;

  Notification() : shared_(std::make_shared<Shared>()) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // The subscription may outlive the notification (it then removes nothing).
  control::Subscription Subscribe(Handler handler) {
    uint64_t id = 0;
    {
      std::lock_guard lock(shared_->mu);
      id = shared_->next_id++;
      auto copy = std::make_shared<List>(Snapshot());
      copy->emplace_back(id, std::move(handler));
      shared_->list.Store(std::move(copy));
    }
    return control::Subscription([weak = std::weak_ptr<Shared>(shared_), id] {
      if (const auto shared = weak.lock()) {
        std::lock_guard lock(shared->mu);
        const std::shared_ptr<const List> current = shared->list.Load();
        auto copy = std::make_shared<List>(current ? *current : List());
        std::erase_if(*copy, [id](const auto& entry) { return entry.first == id; });
        shared->list.Store(std::move(copy));
      }
    });
  }

  bool HasSubscribers() const {
    const std::shared_ptr<const List> list = shared_->list.Load();
    return list && !list->empty();
  }

  void Raise(Args... args) const {
    const std::shared_ptr<const List> list = shared_->list.Load();
    if (!list) return;
    for (const auto& entry : *list) {
      try {
        entry.second(args...);
      } catch (...) {
        // A subscriber's failure is its own; the others still hear of the event.
      }
    }
  }

 private:
  using List = std::vector<std::pair<uint64_t, Handler>>;
  struct Shared {
    std::mutex mu;         // serialises list replacements
    uint64_t next_id = 1;  // guarded by mu
    platform::SharedSlot<List> list;
  };

  List Snapshot() const {
    const std::shared_ptr<const List> list = shared_->list.Load();
    return list ? *list : List();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace brenic::engine::host
