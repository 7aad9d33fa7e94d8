// Interoperability with an independent client: Debian's python3-websockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/base/tests/beside_test_program.h"
#include "test_support.h"

namespace brenic::engine::control::testing {
namespace {

TEST_F(ServerTest, PythonWebsocketsClientInteroperates) {
  ControlServerOptions options;
  options.KeepAliveMs = 200;
  StartServer(options);
  const std::string command = std::string("/usr/bin/python3 ") + BRENIC_CONTROL_TEST_DIR +
                              "/interop_client.py " + std::to_string(server_->Port()) + " " + kToken +
                              " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("ok close 1000"), std::string::npos) << output;
}

TEST_F(ServerTest, IdleConnectionsGetKeepAlivePings) {
  ControlServerOptions options;
  options.KeepAliveMs = 100;
  StartServer(options);
  auto client = Connect(R"(,"meters":false)");
  const auto frame = client->ReadFrame();
  EXPECT_EQ(frame.event, platform::WsFrameReader::Event::Ping);
  EXPECT_EQ(frame.payload, "");
}

}  // namespace
}  // namespace brenic::engine::control::testing
