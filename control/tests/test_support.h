// Shared fixture of the control server tests: a fake engine, a started server on a free port, and
// helpers to connect clients and wait for asynchronous effects with a bounded number of polls.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "control/control_server.h"
#include "control/testing/fake_engine.h"
#include "ws_test_client.h"

namespace brenic::engine::control::testing {

inline const std::string kToken = "test-token-0123456789";

// Polls cond every 10 ms, at most 1000 times; a bound on waiting, not a timing assertion.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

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
  std::unique_ptr<WsTestClient> Connect(std::string_view extra = "") {
    auto client = std::make_unique<WsTestClient>(server_->Port());
    EXPECT_TRUE(client->Authenticate(kToken, extra));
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
