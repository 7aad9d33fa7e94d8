// FromCode: the result builder of the commands that end in an error code or success. With a code:
// a failure with that code and no message, and no notification. Without one: StateChanged is
// raised with the changed keys (when anyone listens) and the result is a success without data.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/api_result.h"
#include "host/notification.h"

namespace brenic::engine::host {

using StateChangedNotification = Notification<const std::vector<std::string>&>;

inline control::ApiResult FromCode(const std::optional<std::string>& code, const std::vector<std::string>& keys,
                                   const StateChangedNotification& state_changed) {
  if (code) return control::ApiResult::Fail(*code);
  if (state_changed.HasSubscribers()) state_changed.Raise(keys);
  return control::ApiResult::Success();
}

}  // namespace brenic::engine::host
