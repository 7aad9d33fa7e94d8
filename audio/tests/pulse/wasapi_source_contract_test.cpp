// WasapiSource keeps the IAudioSource lifecycle (loopback of the test daemon's test_out).
#include <memory>
#include <string>

#include "audio/tests/audio_source_contract.h"
#include "audio/wasapi_source.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::audio {
namespace {

// Factory the AudioSourceContract typed suite uses; each source it makes captures the loopback of
// the server's test_out device.
struct WasapiLoopbackFactory {
  static std::shared_ptr<IAudioSource> Make(const std::string& name) {
    const std::string server = platform::testing::SharedPulseServer();
    // Without a shared server, the skip macro runs in NoServer and Make returns nullptr.
    if (server.empty()) {
      NoServer();
      return nullptr;
    }
    return std::make_shared<WasapiSource>(name, "test_out", true, server);
  }
  // Name prefix the contract uses to find this source's threads.
  static constexpr const char* kThreadPrefix = "wasapi-";
  static void NoServer() { BRENIC_PULSE_SERVER_OR_SKIP(server); }
};

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(WasapiLoopback, AudioSourceContract, ::testing::Types<WasapiLoopbackFactory>);
}  // namespace testing
}  // namespace brenic::engine::audio
