// Linked into every test program of the plain tree: a test that dies of SIGSEGV, SIGBUS, SIGFPE,
// SIGILL or SIGABRT prints its thread's stack to stderr before it dies, so a crash seen once on a
// loaded CI machine leaves something to read. Sanitizer trees print their own reports instead.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#ifndef BRENIC_SANITIZED

namespace {

void Write(const char* text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void OnFatal(int sig) {
  // Only async-signal-safe calls; backtrace() was warmed up at start, so it allocates nothing here.
  Write("\n*** fatal signal ");
  Write(sigdescr_np(sig) ? sigdescr_np(sig) : "?");
  Write("; stack of the thread that took it:\n");
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  Write("*** (addresses: addr2line -f -C -e <program> <offset>)\n");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Install {
  Install() {
    void* warm[1];
    (void)backtrace(warm, 1);  // loads libgcc now, not inside the handler
    static char stack[64 * 1024];
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = sizeof stack;
    ::sigaltstack(&alt, nullptr);
    struct sigaction action {};
    action.sa_handler = OnFatal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
  }
} g_install;

}  // namespace

#endif
