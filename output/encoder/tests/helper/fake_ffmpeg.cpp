// A stand-in for ffmpeg in the encoder tests. It appends its arguments as one line to runs.log
// beside argv[0], then acts on fake.conf in that folder:
//   version <text>                 "-version" prints <text> and a second line on stdout
//   version-hang                   "-version" never ends
//   encoder <name> <exit> [text]   "-c:v <name>" prints text (\n and \r decoded) on stderr, exits
//   encoder <name> hang            "-c:v <name>" starts a background sleeper and never ends
//   encoder <name> garbage         "-c:v <name>" prints 300 KiB of invalid UTF-8, then exits 1
//   encoder <name> drain [text]    "-c:v <name>" prints text on stderr, reads stdin to its end
//                                  (writing nothing), then exits 0
//   encoder <name> record          "-c:v <name>" copies stdin to its end into stdin.raw beside
//                                  it, then exits 0
//   encoder <name> shut <ms> [text] "-c:v <name>" closes stdin, waits ms, prints text, exits 1
// An encoder without a line prints "Unknown encoder '<name>'" and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      out += text[++i] == 'n' ? '\n' : '\r';
    } else {
      out += text[i];
    }
  }
  return out;
}

void Put(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void Hang() {
  if (fork() == 0) {
    execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  const std::string dir = self.substr(0, self.find_last_of('/'));
  std::string encoder;
  bool version = false;
  {
    std::ofstream log(dir + "/runs.log", std::ios::app);
    for (int i = 1; i < argc; ++i) {
      log << (i > 1 ? " " : "") << argv[i];
      if (std::string(argv[i]) == "-version") version = true;
      if (std::string(argv[i]) == "-c:v" && i + 1 < argc) encoder = argv[i + 1];
    }
    log << "\n";
  }
  std::ifstream conf(dir + "/fake.conf");
  std::string line;
  while (std::getline(conf, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (version && word == "version") {
      std::string text;
      std::getline(words >> std::ws, text);
      Put(1, text + "\nbuilt with fake\n");
      return 0;
    }
    if (version && word == "version-hang") Hang();
    if (!encoder.empty() && word == "encoder") {
      std::string name, action, text;
      words >> name >> action;
      if (name != encoder) continue;
      if (action == "hang") Hang();
      if (action == "garbage") {
        Put(2, std::string(300 * 1024, '\xFF'));
        Put(2, "\n\xC3 broken tail\n");
        return 1;
      }
      int wait_ms = 0;
      if (action == "shut") {
        close(0);
        words >> wait_ms;
      }
      std::getline(words >> std::ws, text);
      if (action == "shut") {
        usleep(static_cast<useconds_t>(wait_ms) * 1000);
        Put(2, Decode(text));
        return 1;
      }
      Put(2, Decode(text));
      if (action == "drain" || action == "record") {
        std::ofstream kept;
        if (action == "record") kept.open(dir + "/stdin.raw", std::ios::binary);
        char buf[65536];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0) {
          if (kept.is_open()) kept.write(buf, n);
        }
        return 0;
      }
      return std::atoi(action.c_str());
    }
  }
  if (!encoder.empty()) {
    Put(2, "Unknown encoder '" + encoder + "'\n");
    return 1;
  }
  return version ? 0 : 1;
}
