// Shared fixture of the control server tests: a fake engine, a started server on a free port, and
// helpers to connect clients, and the shared hang guard for asynchronous effects.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <memory>

#include "control/control_server.h"
#include "control/testing/fake_engine.h"
#include "platform/base/tests/eventually.h"
#include "ws_test_client.h"

namespace brenic::engine::control::testing {

inline const std::string kToken = "test-token-0123456789";

using ::brenic::testing::Eventually;

inline std::string Str(const boost::json::value& v, std::string_view key) {
  const auto* p = v.as_object().if_contains(key);
  return p && p->is_string() ? std::string(p->get_string()) : std::string();
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(ControlServerOptions options = {}) {
    server_ = std::make_unique<ControlServer>(engine_, kToken, 0, std::move(options));
    server_->Start();
  }
  void SetUp() override { StartServer(); }
  void TearDown() override {
    if (server_) server_->Dispose();
  }

  // A client that said hello and read its welcome and full state.
  std::unique_ptr<WsTestClient> Connect(std::string_view extra = "", int timeout_ms = 10000) {
    auto client = std::make_unique<WsTestClient>(server_->Port());
    EXPECT_TRUE(client->Authenticate(kToken, extra, timeout_ms));
    auto state = client->ReadJson();
    EXPECT_TRUE(state && Str(*state, "op") == "state");
    return client;
  }

  // Sends a request and returns the "res" (other messages before it are skipped).
  boost::json::value Request(WsTestClient& client, std::string_view request) {
    client.SendText(request);
    for (;;) {
      auto message = client.ReadJson();
      if (!message) return nullptr;
      if (Str(*message, "op") == "res") return *message;
    }
  }

  FakeEngine engine_;
  std::unique_ptr<ControlServer> server_;
};

}  // namespace brenic::engine::control::testing
