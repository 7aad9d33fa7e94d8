// PrivateRtmp: an nginx RTMP server of one's own on a free loopback port, which a test or a timing
// program stops and starts again at will (the shared service must stay up for everyone else).
// FreePort: a loopback port the kernel just handed out (TCP or UDP); PortTaken: whether something
// is bound to one (a peer that started listening). One thread each.
#pragma once

#include <memory>
#include <string>

#include "platform/process/child_process.h"

namespace brenic::engine::output::ffmpeg::test_ts {

int FreePort(int type);
bool PortTaken(int type, int port);

class PrivateRtmp {
 public:
  // dir: a folder for the configuration and the logs, kept by the caller.
  explicit PrivateRtmp(std::string dir);
  ~PrivateRtmp();
  PrivateRtmp(const PrivateRtmp&) = delete;
  PrivateRtmp& operator=(const PrivateRtmp&) = delete;

  std::string Url() const;  // rtmp://127.0.0.1:PORT/live
  // Starts nginx; true once it accepts connections (within the shared hang guard's limit).
  bool Start();
  // SIGTERM, then a kill after 10 s; nothing when not running.
  void Stop();

 private:
  std::string dir_;
  int port_;
  std::shared_ptr<platform::ChildProcess> nginx_;
};

}  // namespace brenic::engine::output::ffmpeg::test_ts
