// Linked into every test program: before anything of the program runs, HOME and the XDG config,
// data, cache and state folders point into a private 0700 folder that goes when the program ends,
// so no test reads or writes the user's own files (the encoder probe cache and log, the default
// recordings folder, the camera module's registration, a browser's or Mesa's caches). Unless the
// test command named one, the program also gets a camera memory of its own (BRENIC_VCAM_NAME,
// removed with its writer lock at the end), so no test writes into the user's camera or takes its
// writer lock. Children the tests start inherit both.
// XDG_RUNTIME_DIR stays: the test services' sockets are found through it (the test command makes
// it private). XAUTHORITY keeps naming the user's cookie, so the display in DISPLAY still answers.
// Runs before the program's own static constructors (priority 101); only the process that made the
// folder removes it, not a forked child that exits.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace {

class PrivateUser {
 public:
  PrivateUser() : owner_(::getpid()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/brenic-test-home-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      // Never on with the user's own folders.
      std::fprintf(stderr, "cannot make a private home folder in %s: %s\n", pattern.c_str(), std::strerror(errno));
      std::_Exit(1);
    }
    home_ = pattern;
    const char* home = std::getenv("HOME");
    if (!std::getenv("XAUTHORITY") && home && home[0] == '/') {
      const std::string cookie = std::string(home) + "/.Xauthority";
      if (::access(cookie.c_str(), R_OK) == 0) ::setenv("XAUTHORITY", cookie.c_str(), 1);
    }
    ::setenv("HOME", home_.c_str(), 1);
    for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_DATA_HOME", "/data"},
                                       std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_STATE_HOME", "/state"}}) {
      const std::string path = home_ + folder;
      ::mkdir(path.c_str(), 0700);
      ::setenv(name, path.c_str(), 1);
    }
    const char* camera = std::getenv("BRENIC_VCAM_NAME");
    if (!camera || !*camera) {
      camera_ = "/BrenicLiveVCam-test-" + std::to_string(owner_);
      ::setenv("BRENIC_VCAM_NAME", camera_.c_str(), 1);
    }
  }

  ~PrivateUser() {
    if (::getpid() != owner_) return;
    if (!camera_.empty()) {
      ::shm_unlink(camera_.c_str());
      ::shm_unlink((camera_ + ".writer").c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  PrivateUser(const PrivateUser&) = delete;
  PrivateUser& operator=(const PrivateUser&) = delete;

 private:
  const pid_t owner_;
  std::string home_;
  std::string camera_;  // empty when the test command named the camera memory
};

// A function-local static: made here, before every dynamic initialiser of default priority, and
// destroyed after everything made later.
__attribute__((constructor(101))) void MakePrivateUser() { static PrivateUser user; }

}  // namespace
