/*
 * Runs a headless Chromium as a child process and talks to it over --remote-debugging-pipe,
 * writing NUL-terminated JSON commands to one pipe and reading replies and events from another.
 * Attach starts one background thread for the first user; it loops in Run over RunOnce, which
 * launches the browser, confirms it with Browser.getVersion, marks it running and pumps messages
 * until the pipe ends, a browser-level command goes unanswered for 60 s, or closing is cancelled.
 * After each run the process group is killed, the profile folder removed, pending calls failed and
 * sessions told they were lost, and the next launch waits with a doubling backoff. Callers Post or
 * Call commands matched by id to Pending objects, and events carrying a sessionId go to the
 * handler that Subscribe registered. mu_ guards the shared state and write_mu_ the write end.
 */
#include "capture/web/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/string.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"
#include "platform/process/captured_run.h"
#include "platform/process/child_process.h"

namespace brenic::engine::capture::web {

namespace json = boost::json;

namespace {

// First answer after launch, and the answer to any command to the browser itself. A loaded machine
// starts Chromium slowly (over 15 s seen on two busy cores); killing it there relaunched the same
// slow start again and again, and the pages never came.
constexpr int64_t kAnswerNs = 60 * platform::kNsPerSecond;
// How often Pump checks for a hung command while no data arrives.
constexpr int64_t kHungLookNs = platform::kNsPerSecond;
constexpr int64_t kCloseNs = 2 * platform::kNsPerSecond;    // Browser.close to exit
constexpr int64_t kWriteNs = 5 * platform::kNsPerSecond;    // a full command pipe means a hung browser
// 64 MiB: the most unparsed input the inbox may hold before the pipe is treated as broken.
constexpr size_t kMaxMessage = 64u << 20;
constexpr int kVersionMs = 10000;  // it answers in well under a second; a loaded machine is slow
// Waits between launches run 1, 2, 4, 8, 16, then 30 s each.
constexpr int kMaxBackoffS = 30;
constexpr int64_t kHealthyRunNs = 60 * platform::kNsPerSecond;  // a run this long resets the backoff

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True only for effective uid 0 when BRENIC_BROWSER_NO_SANDBOX is not exactly "1".
bool RootWithoutOptIn() { return geteuid() == 0 && Env("BRENIC_BROWSER_NO_SANDBOX") != "1"; }

constexpr const char* kRootRefusal =
    "the browser for web pages does not run as root: run the engine as a normal user (or set "
    "BRENIC_BROWSER_NO_SANDBOX=1 to run it without its sandbox)";

// Splits PATH on ':' and tries each absolute directory, skipping empty and relative entries; start
// <= size lets the entry after the last colon count, so "/a:/b" tries /a/name then /b/name.
std::optional<std::string> SearchPath(const std::string& name) {
  const std::string path = Env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// mkdtemp fills in the XXXXXX in place, which is why the pattern's buffer is passed and the same
// string returned.
std::string MakeProfile() {
  std::string base = Env("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/brenic-browser-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot make a profile folder: ") + std::strerror(errno));
  }
  return pattern;
}

// Adds sessionId only for a page session; the trailing NUL frames the message on the pipe, and
// Pump splits incoming text on the same byte.
std::string Message(int64_t id, const std::string& method, json::object params, const std::string& session) {
  json::object message;
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (!session.empty()) message["sessionId"] = session;
  std::string text = platform::ToJson(message);
  text.push_back('\0');
  return text;
}

}  // namespace

bool Browser::Pending::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Browser::Pending::Wait(int timeout_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; });
}

Browser::Reply Browser::Pending::Take() const {
  std::lock_guard lock(mu_);
  return reply_;
}

// Only the first reply counts: a later Finish, such as FailAll after a real reply, changes
// nothing; waiters are woken after the lock is released.
void Browser::Pending::Finish(Reply reply) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    reply_ = std::move(reply);
  }
  cv_.notify_all();
}

// The object is always held by shared_ptr, which Attach needs for shared_from_this.
std::shared_ptr<Browser> Browser::Create() { return std::shared_ptr<Browser>(new Browser()); }

Browser::~Browser() = default;

// A BRENIC_BROWSER value with a slash is used as a path unchecked; without one it is looked up on
// PATH; unset, chromium is searched on PATH. why is filled only on failure.
std::optional<std::string> Browser::Locate(std::string* why) {
  const std::string configured = Env("BRENIC_BROWSER");
  if (!configured.empty()) {
    if (configured.find('/') != std::string::npos) return configured;
    if (auto found = SearchPath(configured)) return found;
    if (why) *why = "BRENIC_BROWSER names " + configured + ", which is not on PATH";
    return std::nullopt;
  }
  if (auto found = SearchPath("chromium")) return found;
  if (why) *why = "not found (set BRENIC_BROWSER or install chromium)";
  return std::nullopt;
}

// Returns no value when the browser can be used, else the reason text; the --version probe runs
// once per executable path across all callers.
std::optional<std::string> Browser::Validate() {
  std::string why;
  const std::optional<std::string> exe = Locate(&why);
  if (!exe) return "Chromium is not installed (" + why + ")";
  // A browser that answered once keeps counting as installed: the question costs a process
  // start, and on a busy machine a slow answer must not make it look missing later.
  static std::mutex answered_mu;
  static std::set<std::string> answered;  // guarded by answered_mu
  bool known;
  {
    std::lock_guard lock(answered_mu);
    known = answered.count(*exe) != 0;
  }
  if (!known) {
    try {
      const platform::CapturedRun run = platform::RunCaptured(*exe, {"--version"}, kVersionMs);
      if (run.timed_out) return std::string("Chromium is not installed (no answer to --version within 10 s)");
      if (run.exit_code != 0) {
        return "Chromium is not installed (" + *exe + " --version ended with code " +
               std::to_string(run.exit_code) + ")";
      }
    } catch (const std::exception& e) {
      return "Chromium is not installed (" + std::string(e.what()) + ")";
    }
    std::lock_guard lock(answered_mu);
    answered.insert(*exe);
  }
  // The root check comes after the install check, so a missing browser is reported first.
  if (RootWithoutOptIn()) return std::string(kRootRefusal);
  return std::nullopt;
}

// Only the first user starts the thread; it keeps the object alive through its own shared_ptr and
// keeps its own copy of the cancel source, so a later Attach making a new one leaves it untouched.
void Browser::Attach() {
  std::lock_guard lock(life_mu_);
  if (++users_ != 1) return;
  closing_ = std::make_shared<platform::CancelSource>();
  thread_ = platform::Thread("web-browser", [self = shared_from_this(), closing = closing_] { self->Run(closing); });
}

// Only the last user stops the thread, waiting at most 30 s; a Detach with no users is ignored.
void Browser::Detach() {
  std::lock_guard lock(life_mu_);
  if (users_ == 0 || --users_ != 0) return;
  closing_->Cancel();
  thread_.Join(std::chrono::seconds(30));
  thread_ = platform::Thread();
}

uint64_t Browser::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Browser::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::optional<std::string> Browser::LaunchError() const {
  std::lock_guard lock(mu_);
  return launch_error_;
}

// Waits in 50 ms slices, so the stop flag is seen within about 50 ms even without a notification.
bool Browser::WaitRunning(int timeout_ms, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mu_);
  while (!running_ && !stop.load() && std::chrono::steady_clock::now() < until) {
    running_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return running_ && !stop.load();
}

pid_t Browser::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

std::string Browser::Profile() const {
  std::lock_guard lock(mu_);
  return profile_;
}

void Browser::Subscribe(const std::string& session, EventHandler handler, std::function<void()> lost) {
  auto s = std::make_shared<Session>(Session{std::move(handler), std::move(lost)});
  std::lock_guard lock(mu_);
  sessions_[session] = std::move(s);
}

void Browser::Unsubscribe(const std::string& session) {
  std::shared_ptr<Session> old;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  old = std::move(it->second);  // freed after the lock is released (declared before it)
  sessions_.erase(it);
}

// write_mu_ keeps two messages from interleaving on the pipe; false when no browser is running or
// the write does not finish within 5 s.
bool Browser::Write(const std::string& message) {
  std::lock_guard lock(write_mu_);
  if (!to_browser_) return false;
  return platform::WriteAll(to_browser_.Get(), message.data(), message.size(), {},
                            platform::MonoNowNs() + kWriteNs) == platform::IoStatus::Done;
}

// The Pending is registered before the write so a fast reply finds it; if the write fails it is
// removed and finished with kExited at once.
std::shared_ptr<Browser::Pending> Browser::Post(const std::string& method, json::object params,
                                                const std::string& session) {
  auto pending = std::make_shared<Pending>();
  const int64_t id = next_id_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    pending_[id] = pending;
    // The browser answers these by itself (a page's own may wait on its renderer).
    if (session.empty()) unanswered_[id] = platform::MonoNowNs();
  }
  if (!Write(Message(id, method, std::move(params), session))) {
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
      unanswered_.erase(id);
    }
    pending->Finish({false, {}, kExited});
  }
  return pending;
}

// Checks after each 50 ms wait: with timeout 120 it gives up after the fourth wait, about 200 ms;
// Forget then drops the Pending so a late reply is discarded in Dispatch.
Browser::Reply Browser::Call(const std::string& method, json::object params, const std::string& session,
                             int timeout_ms, const std::atomic<bool>& stop) {
  const std::shared_ptr<Pending> pending = Post(method, std::move(params), session);
  for (int waited = 0; !pending->Wait(50); waited += 50) {
    if (stop.load() || waited >= timeout_ms) {
      Forget(pending);
      return {false, {}, stop.load() ? "stopped" : method + " got no answer"};
    }
  }
  return pending->Take();
}

// Searches by pointer because the id is not kept; unanswered_ is left alone, so a browser-level
// command that never gets an answer still counts toward hang detection in Pump.
void Browser::Forget(const std::shared_ptr<Pending>& pending) {
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second == pending) {
      pending_.erase(it);
      return;
    }
  }
}

// Spends an id without registering a Pending, so Dispatch drops its reply.
void Browser::Send(const std::string& method, json::object params, const std::string& session) {
  Write(Message(next_id_.fetch_add(1), method, std::move(params), session));
}

// The map is swapped out under the lock and finished outside it, so waiters wake without mu_ held
// and new Posts start a fresh map.
void Browser::FailAll(const std::string& error) {
  std::map<int64_t, std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(pending_);
  }
  for (auto& [id, pending] : failed) pending->Finish({false, {}, error});
}

// A message with an integer id is a reply; anything else is an event, routed to its session, or
// handled here when it is a browser-level Target.targetCreated; unparsable text and non-objects
// are dropped.
void Browser::Dispatch(std::string_view text) {
  std::optional<platform::ParsedJson> parsed = platform::ParseJson(text);
  if (!parsed || !parsed->root.is_object()) return;
  const json::object& message = parsed->root.get_object();
  if (const json::value* id = message.if_contains("id"); id && id->is_int64()) {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mu_);
      unanswered_.erase(id->get_int64());  // a late answer shows the browser alive too
      auto it = pending_.find(id->get_int64());
      if (it == pending_.end()) return;  // a Send, or a call given up on
      pending = std::move(it->second);
      pending_.erase(it);
    }
    Reply reply;
    if (const json::value* error = message.if_contains("error")) {
      const json::value* text = error->is_object() ? error->get_object().if_contains("message") : nullptr;
      // An error without a string message still yields a failed reply, with the text "error".
      reply.Error = text && text->is_string() ? std::string(text->get_string()) : "error";
    } else {
      reply.Ok = true;
      if (const json::value* result = message.if_contains("result")) reply.Result = *result;
    }
    pending->Finish(std::move(reply));
    return;
  }
  const json::value* method = message.if_contains("method");
  if (!method || !method->is_string()) return;
  static const json::object kEmpty;
  const json::value* params_value = message.if_contains("params");
  const json::object& params = params_value && params_value->is_object() ? params_value->get_object() : kEmpty;
  const json::value* session = message.if_contains("sessionId");
  if (session && session->is_string() && !session->get_string().empty()) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(std::string(session->get_string()));
      if (it != sessions_.end()) s = it->second;
    }
    // The handler runs outside mu_, so it may call Post, Subscribe or Unsubscribe.
    if (s && s->events) s->events(std::string(method->get_string()), params);
    return;
  }
  if (method->get_string() == "Target.targetCreated") {
    // Pages may not open windows: a target with an opener is a pop-up.
    const json::value* info = params.if_contains("targetInfo");
    if (!info || !info->is_object()) return;
    const json::value* opener = info->get_object().if_contains("openerId");
    const json::value* target = info->get_object().if_contains("targetId");
    if (opener && opener->is_string() && !opener->get_string().empty() && target && target->is_string()) {
      json::object p;
      p["targetId"] = target->get_string();
      Send("Target.closeTarget", std::move(p));
    }
  }
}

// True when done() holds, the deadline passes or closing is cancelled; false on a hang, a poll or
// read failure, end of file or an overlong inbox. A deadline of 0 means none.
bool Browser::Pump(platform::CancelSource& closing, const std::function<bool()>& done, int64_t deadline_ns) {
  char buf[64 * 1024];
  for (;;) {
    if (done()) return true;
    const int64_t now = platform::MonoNowNs();
    if (deadline_ns != 0 && now >= deadline_ns) return true;
    int64_t oldest = 0;
    {
      std::lock_guard lock(mu_);
      if (!unanswered_.empty()) oldest = unanswered_.begin()->second;
    }
    // Ids grow with time and the map is ordered by id, so begin() is the oldest unanswered
    // browser-level command: one posted at 10 s with no answer ends the pump at 70 s.
    if (oldest != 0 && now - oldest >= kAnswerNs) return false;  // hung
    // Looks again at least every second: a command posted meanwhile starts its own clock.
    const int64_t wake = deadline_ns == 0 ? now + kHungLookNs : std::min(deadline_ns, now + kHungLookNs);
    pollfd fds[2] = {{from_browser_.Get(), POLLIN, 0}, {closing.Fd(), POLLIN, 0}};
    // Rounds up to whole ms, so 400,000 ns left waits 1 ms instead of spinning with a zero
    // timeout.
    const int timeout = static_cast<int>((wake - now + 999'999) / 1'000'000);
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) return false;
    if (closing.IsCancelled()) return true;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(from_browser_.Get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    inbox_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Each NUL ends one message; a partial message after the last NUL stays in inbox_ for the next
    // read.
    for (size_t end; (end = inbox_.find('\0', start)) != std::string::npos; start = end + 1) {
      Dispatch(std::string_view(inbox_).substr(start, end - start));
    }
    inbox_.erase(0, start);
    if (inbox_.size() > kMaxMessage) return false;  // no message is this long: a broken pipe
  }
}

void Browser::RunOnce(const std::string& exe, platform::CancelSource& closing) {
  if (RootWithoutOptIn()) {
    std::lock_guard lock(mu_);
    launch_error_ = kRootRefusal;
    return;
  }
  std::string profile;
  std::shared_ptr<platform::ChildProcess> child;
  try {
    profile = MakeProfile();
    int in[2], out[2];
    // Both pipes are close-on-exec so other children do not inherit them; only the two ends in
    // inherit_fds are passed to the browser.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // The wrappers close every end on an exception; the child's ends close in the parent when this
    // block ends, so Pump later sees end of file on from_browser_.
    platform::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
    std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-quic", "--mute-audio", "--hide-scrollbars",
                                     "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
                                     "--remote-debugging-pipe"};
    if (geteuid() == 0) args.push_back("--no-sandbox");  // only reached with the opt-in
    args.push_back("about:blank");
    platform::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    options.inherit_fds = {in_read.Get(), out_write.Get()};
    child = platform::ChildProcess::Spawn(exe, args, options);
    // Non-blocking lets WriteAll give up at its deadline on a full pipe instead of blocking.
    platform::SetNonBlocking(in_write.Get());
    {
      std::lock_guard lock(write_mu_);
      to_browser_ = std::move(in_write);
    }
    from_browser_ = std::move(out_read);
    std::lock_guard lock(mu_);
    pid_ = child->Pid();
    profile_ = profile;
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    // Any failed launch step, the profile folder included, is reported as not installed.
    launch_error_ = "Chromium is not installed (" + std::string(e.what()) + ")";
  }

  if (child) {
    const std::shared_ptr<Pending> version = Post("Browser.getVersion", {});
    const bool alive = Pump(closing, [&] { return version->Done(); }, platform::MonoNowNs() + kAnswerNs);
    // When closing is cancelled the pump returns before the answer; the else branch then leaves
    // launch_error_ alone.
    if (alive && version->Done() && version->Take().Ok) {
      json::object discover;
      discover["discover"] = true;
      // Discovering targets makes the browser report Target.targetCreated, which Dispatch uses to
      // close pop-ups; downloads are denied.
      Send("Target.setDiscoverTargets", std::move(discover));
      json::object downloads;
      downloads["behavior"] = "deny";
      Send("Browser.setDownloadBehavior", std::move(downloads));
      {
        std::lock_guard lock(mu_);
        running_ = true;
        // generation_ counts confirmed launches, so a caller can tell a relaunched browser from
        // the one it set up.
        ++generation_;
        launch_error_.reset();
      }
      running_cv_.notify_all();
      // Runs with no deadline until a hang, the end of the pipe or a close.
      Pump(closing, [] { return false; }, 0);
      if (closing.IsCancelled()) {
        // Helpers may hold the pipe open after the browser left: its exit is what counts.
        Send("Browser.close", {});
        // Waits at most 2 s for the exit.
        child->WaitExit(static_cast<int>(kCloseNs / platform::kNsPerMs));
      }
    } else if (!closing.IsCancelled()) {
      std::lock_guard lock(mu_);
      launch_error_ = "the browser did not answer";
    }
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    {
      std::lock_guard lock(write_mu_);
      // Cleared under write_mu_ before the kill, so a concurrent Write returns false instead of
      // writing to a dead pipe.
      to_browser_.Reset();
    }
    child->KillTree();  // the whole group: renderers and helpers outlive a killed browser
    from_browser_.Reset();
    inbox_.clear();
  }
  if (!profile.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
  }
  // Sessions are gathered under the lock and told outside it, and only when a child was started.
  std::vector<std::shared_ptr<Session>> told;
  {
    std::lock_guard lock(mu_);
    pid_ = 0;
    profile_.clear();
    unanswered_.clear();
    for (auto& [id, s] : sessions_) told.push_back(s);
  }
  FailAll(kExited);
  if (child) {
    for (auto& s : told) {
      if (s->lost) s->lost();
    }
  }
}

// Loops until closing is cancelled, relaunching after each run; sessions are cleared when the
// thread ends.
void Browser::Run(const std::shared_ptr<platform::CancelSource>& closing) {
  int backoff_s = 1;
  while (!closing->IsCancelled()) {
    std::string why;
    const int64_t started = platform::MonoNowNs();
    if (const std::optional<std::string> exe = Locate(&why)) {
      RunOnce(*exe, *closing);
    } else {
      std::lock_guard lock(mu_);
      launch_error_ = "Chromium is not installed (" + why + ")";
    }
    if (closing->IsCancelled()) break;
    if (platform::MonoNowNs() - started > kHealthyRunNs) backoff_s = 1;
    // Waiting on the cancel source's descriptor lets Detach cut the backoff short; three quick
    // failures wait 1, 2 and 4 s, and a run of over 60 s resets it to 1.
    platform::WaitFd(closing->Fd(), POLLIN, {}, platform::MonoNowNs() + backoff_s * platform::kNsPerSecond);
    backoff_s = std::min(backoff_s * 2, kMaxBackoffS);
  }
  std::lock_guard lock(mu_);
  sessions_.clear();
}

}  // namespace brenic::engine::capture::web
