// Browser: the one headless Chromium of the engine, shared by every web page input (the host
// owns it and hands it to each WebPageSource). It runs while at least one page is attached: the
// first Attach launches it, the last Detach closes it.
// - Launch: BRENIC_BROWSER, else "chromium" on PATH, with a fresh temporary profile folder per
//   launch (deleted when that browser is gone), muted, driven over --remote-debugging-pipe
//   (commands on its descriptor 3, replies and events on 4, each message JSON ended by NUL).
//   As root the sandbox cannot work: --no-sandbox is passed only with
//   BRENIC_BROWSER_NO_SANDBOX=1, otherwise Validate refuses.
// - One thread, "web-browser", launches, reads and dispatches: replies by id to their Pending,
//   events by sessionId to the handler of that page. Pop-up targets (with an opener) are closed
//   at once; downloads are denied.
// - A browser that dies is killed as a whole process group, its profile deleted, every waiting
//   call failed and every page told (Lost); it is launched again after 1, 2, 4 ... 30 s
//   (Generation counts launches, so pages know to open themselves again). One that leaves a
//   command posted to the browser itself (not to a page) unanswered for 60 s is hung: it is
//   killed and launched again the same way, or its pages could never open again.
// Threads: any thread calls Post/Call/Send, Subscribe and Attach/Detach; handlers run on
// "web-browser" and must not block or call Call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/cancel_source.h"
#include "platform/base/thread.h"
#include "platform/base/unique_fd.h"

namespace brenic::engine::capture::web {

class Browser : public std::enable_shared_from_this<Browser> {
 public:
  // One command's answer: the result object, or the error text.
  struct Reply {
    bool Ok = false;
    boost::json::value Result;
    std::string Error;
  };
  // A command in flight. Done once its reply came or the browser went away.
  class Pending {
   public:
    bool Done() const;
    // Waits up to timeout_ms; false when still open.
    bool Wait(int timeout_ms);
    Reply Take() const;

   private:
    friend class Browser;
    void Finish(Reply reply);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;  // guarded by mu_
    Reply reply_;        // guarded by mu_
  };
  using EventHandler = std::function<void(const std::string& method, const boost::json::object& params)>;

  static constexpr const char* kExited = "the browser exited";

  static std::shared_ptr<Browser> Create();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Null when a browser can be started here, else why not: "Chromium is not installed (...)"
  // (not found, cannot start, no answer to --version within 10 s; a browser that answered once is
  // not asked again) or the root refusal.
  static std::optional<std::string> Validate();
  // The executable to run: BRENIC_BROWSER (a path, or a name searched on PATH), else chromium.
  static std::optional<std::string> Locate(std::string* why);

  void Attach();
  // The last Detach closes the browser and waits for it (about 2 s at most).
  void Detach();

  // Launches so far that answered; a page that saw an older one opens itself again.
  uint64_t Generation() const;
  // The browser is up and answering.
  bool Running() const;
  // Why the latest launch failed, or null.
  std::optional<std::string> LaunchError() const;
  // Waits until Running or the stop flag; false on stop or timeout.
  bool WaitRunning(int timeout_ms, const std::atomic<bool>& stop);

  // Sends a command (session empty: to the browser). The Pending fails at once when no browser
  // runs or the write fails.
  std::shared_ptr<Pending> Post(const std::string& method, boost::json::object params,
                                const std::string& session = {});
  // Post, then wait up to timeout_ms (in 50 ms steps that end early on stop). A timeout or stop
  // gives an error reply; the late answer is dropped.
  Reply Call(const std::string& method, boost::json::object params, const std::string& session, int timeout_ms,
             const std::atomic<bool>& stop);
  // Gives up on a pending command: its late answer is dropped.
  void Forget(const std::shared_ptr<Pending>& pending);
  // Fire and forget (acknowledgements, closing targets).
  void Send(const std::string& method, boost::json::object params, const std::string& session = {});

  // Events of one page session; lost() runs when the browser went away.
  void Subscribe(const std::string& session, EventHandler handler, std::function<void()> lost);
  void Unsubscribe(const std::string& session);

  // For tests: the running browser's process group leader (0 when none) and profile folder.
  pid_t Pid() const;
  std::string Profile() const;

 private:
  struct Session {
    EventHandler events;
    std::function<void()> lost;
  };
  Browser() = default;
  void Run(const std::shared_ptr<platform::CancelSource>& closing);
  // One launch: returns when the browser is gone or closing was asked.
  void RunOnce(const std::string& exe, platform::CancelSource& closing);
  // Reads and dispatches until done() holds, the pipe ends, closing, or the deadline (0 = none).
  // False when the pipe ended or the browser is hung.
  bool Pump(platform::CancelSource& closing, const std::function<bool()>& done, int64_t deadline_ns);
  void Dispatch(std::string_view message);
  bool Write(const std::string& message);
  void FailAll(const std::string& error);

  mutable std::mutex life_mu_;  // serialises Attach and Detach
  int users_ = 0;               // guarded by life_mu_
  platform::Thread thread_;     // guarded by life_mu_
  std::shared_ptr<platform::CancelSource> closing_;  // guarded by life_mu_; one per run

  mutable std::mutex mu_;
  std::condition_variable running_cv_;
  bool running_ = false;                          // guarded by mu_
  uint64_t generation_ = 0;                       // guarded by mu_
  std::optional<std::string> launch_error_;       // guarded by mu_
  std::map<int64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  // Posts to the browser itself not yet answered, even if given up on: id -> written at (ns).
  std::map<int64_t, int64_t> unanswered_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
  pid_t pid_ = 0;                                 // guarded by mu_
  std::string profile_;                           // guarded by mu_

  std::mutex write_mu_;
  platform::UniqueFd to_browser_;  // guarded by write_mu_; non-blocking
  std::atomic<int64_t> next_id_{1};

  // "web-browser" only.
  platform::UniqueFd from_browser_;
  std::string inbox_;
};

}  // namespace brenic::engine::capture::web
