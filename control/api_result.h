// ApiResult: the result of one control command, as the engine's command handler returns it to the
// control server: success with optional data, or a failure with an error code and a message.
// A plain value; any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace brenic::engine::control {

struct ApiResult {
  bool Ok = false;
  // The reply's data; none (or JSON null) is written as an empty object.
  std::optional<boost::json::value> Data;
  std::optional<std::string> Code;
  std::optional<std::string> Message;

  static ApiResult Success(std::optional<boost::json::value> data = std::nullopt) {
    return ApiResult{true, std::move(data), std::nullopt, std::nullopt};
  }
  static ApiResult Fail(std::optional<std::string> code,
                        std::optional<std::string> message = std::nullopt) {
    return ApiResult{false, std::nullopt, std::move(code), std::move(message)};
  }
};

}  // namespace brenic::engine::control
