// CallbackList: the handlers of one event (a Changed or an Ended). Adding and removing copy
// the list; raising takes a snapshot and calls each handler without any lock held, so a handler
// may call back into the object that raised it. A handler removed while a raise is running may
// still be called by that raise. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/shared_slot.h"

namespace brenic::platform {

class CallbackList {
 public:
  using Callback = std::function<void()>;

  // Returns the handler's id for Remove.
  int Add(Callback callback) {
    std::lock_guard lock(mu_);
    auto copy = std::make_shared<List>(Snapshot());
    copy->emplace_back(next_id_, std::move(callback));
    list_.Store(std::move(copy));
    return next_id_++;
  }
  void Remove(int id) {
    std::lock_guard lock(mu_);
    auto copy = std::make_shared<List>(Snapshot());
    std::erase_if(*copy, [id](const auto& entry) { return entry.first == id; });
    list_.Store(std::move(copy));
  }
  void Raise() const {
    const std::shared_ptr<const List> list = list_.Load();
    if (!list) return;
    for (const auto& entry : *list) entry.second();
  }

 private:
  using List = std::vector<std::pair<int, Callback>>;
  List Snapshot() const {
    const std::shared_ptr<const List> list = list_.Load();
    return list ? *list : List();
  }

  std::mutex mu_;    // serialises Add and Remove
  int next_id_ = 1;  // guarded by mu_
  platform::SharedSlot<List> list_;
};

}  // namespace brenic::platform
