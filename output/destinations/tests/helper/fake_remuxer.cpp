// A stand-in for the remuxer in the destination tests. It writes its pid and arguments to
// $BRENIC_FAKE_REMUX_LOG (one line per run, appended) and then runs the steps of
// $BRENIC_FAKE_REMUX (separated by ';'). Like ffmpeg, it makes its output file (the last
// argument, when it starts with "file:"; a segment pattern names the first segment) once it has
// read data, and appends what it reads to it.
//   out=TEXT / err=TEXT   write TEXT ("\n" decoded) to stdout / stderr
//   create                make the (empty) output file now
//   read=N                read N bytes from stdin (less at EOF)
//   drain                 read stdin to EOF
//   hang                  never read, never end (until killed)
//   spin=MS               keep writing to /dev/null for MS ms (a file being finished)
//   tail=N                append N bytes to the output file (its index); exit 1 with ffmpeg's
//                         "No space left on device" on stderr when they do not fit
//   exit=N                exit with N
//   kill                  SIGKILL itself
// After the last step it exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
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

std::string g_output;  // the output file's path, empty for an address
int g_file = -1;

void Create() {
  if (g_file < 0 && !g_output.empty()) g_file = open(g_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

long Read(long limit) {
  char buf[65536];
  long total = 0;
  while (limit < 0 || total < limit) {
    const long want = limit < 0 ? long{sizeof buf} : std::min<long>(sizeof buf, limit - total);
    const ssize_t n = read(0, buf, static_cast<size_t>(want));
    if (n <= 0) break;
    total += n;
    Create();
    if (g_file >= 0 && write(g_file, buf, static_cast<size_t>(n)) != n) break;
  }
  return total;
}

// The file ffmpeg would write first: "file:" dropped, "%%" as "%", "%03d" as "000".
std::string OutputOf(const std::string& target) {
  if (target.rfind("file:", 0) != 0) return "";
  std::string out;
  for (size_t i = 5; i < target.size(); ++i) {
    if (target.compare(i, 4, "%03d") == 0) {
      out += "000";
      i += 3;
    } else if (target.compare(i, 2, "%%") == 0) {
      out += '%';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("BRENIC_FAKE_REMUX_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << getpid();
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
    out << '\n';
  }
  if (argc > 1) g_output = OutputOf(argv[argc - 1]);
  const char* script = std::getenv("BRENIC_FAKE_REMUX");
  std::stringstream steps(script ? script : "drain");
  std::string step;
  while (std::getline(steps, step, ';')) {
    const auto eq = step.find('=');
    const std::string word = step.substr(0, eq);
    const std::string arg = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (word == "out") Put(1, Decode(arg));
    if (word == "err") Put(2, Decode(arg));
    if (word == "create") Create();
    if (word == "read") Read(std::atol(arg.c_str()));
    if (word == "drain") Read(-1);
    if (word == "hang") {
      for (;;) pause();
    }
    if (word == "spin") {
      std::ofstream sink("/dev/null");
      const std::string block(4096, 'x');
      const long end = Now() + std::atol(arg.c_str());
      while (Now() < end) sink.write(block.data(), block.size()).flush();
    }
    if (word == "tail") {
      Create();
      const std::string tail(static_cast<size_t>(std::atol(arg.c_str())), 'i');
      if (g_file < 0 || write(g_file, tail.data(), tail.size()) != static_cast<ssize_t>(tail.size())) {
        Put(2, "Error writing trailer: No space left on device\n");
        return 1;
      }
    }
    if (word == "exit") return std::atoi(arg.c_str());
    if (word == "kill") raise(SIGKILL);
  }
  return 0;
}
