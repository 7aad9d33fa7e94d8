/*
 * Runs a throwaway nginx RTMP server for tests on a loopback port chosen once, in the constructor.
 * The constructor writes a config with that port into the caller's folder. Start spawns nginx
 * against it and polls with a TCP connect until it accepts, and Stop ends it. Because the port and
 * config are fixed at construction, Stop followed by Start brings the server back at the same Url.
 */
#include "output/destinations/tests/private_rtmp.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/tests/eventually.h"

namespace brenic::engine::output::ffmpeg::test_ts {
namespace {

// True only when a TCP connect to the loopback port succeeds, that is, when something accepts
// there; the socket is closed either way.
bool Listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The port field stays zero from value-initialisation, so bind lets the kernel pick one and
// getsockname reads it back before the socket is closed.
int FreePort(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Any bind failure counts as taken, not only an address already in use.
bool PortTaken(int type, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

PrivateRtmp::PrivateRtmp(std::string dir) : dir_(std::move(dir)), port_(FreePort(SOCK_STREAM)) {
  // pid, error_log and the -c name are relative, so they resolve against the -p prefix dir_ passed
  // in Start.
  std::ofstream(dir_ + "/nginx.conf") << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                         "worker_processes 1; pid nginx.pid; error_log error.log info;\n"
                                         "events { worker_connections 64; }\n"
                                         "rtmp { server { listen 127.0.0.1:"
                                      << port_ << "; chunk_size 4096;\n  application live { live on; record off; } } }\n";
}

PrivateRtmp::~PrivateRtmp() { Stop(); }

std::string PrivateRtmp::Url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }

bool PrivateRtmp::Start() {
  platform::SpawnOptions o;
  o.capture_stdout = o.capture_stderr = false;
  // "daemon off" keeps nginx in the foreground as the spawned child, so the Pid that Stop signals
  // is nginx itself.
  nginx_ = platform::ChildProcess::Spawn("/usr/sbin/nginx",
                                         {"-p", dir_, "-c", "nginx.conf", "-e", "error.log", "-g", "daemon off;"}, o);
  return ::brenic::testing::Eventually([&] { return Listens(port_); });
}

void PrivateRtmp::Stop() {
  if (!nginx_) return;
  kill(nginx_->Pid(), SIGTERM);
  // On a timeout the whole process tree is killed. Resetting nginx_ makes a second Stop, such as
  // the destructor's, return at once.
  if (!nginx_->WaitExit(10000)) nginx_->KillTree();
  nginx_.reset();
}

}  // namespace brenic::engine::output::ffmpeg::test_ts
