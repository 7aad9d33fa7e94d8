// OutputClaims: which outputs the output commands are busy with. A command decides under a short
// lock and does its slow part (the encoder's start, a remuxer finishing its file, the encoder's
// supervisor ending) holding only its claim, so commands on other outputs and the commands that
// only read answer meanwhile.
// - Output(id) waits until no other command holds that output or the settings, then holds the
//   output: two recStarts a few ms apart run one after the other, and the second sees the first's
//   recording ("already_recording"); likewise two recStops ("not_recording").
// - Settings() waits until no command holds any output or the settings, then holds the settings:
//   encoderSet's check of running outputs stays true until its Configure, and the replay buffer's
//   wiring never meets encoderSet halfway.
// - Lock and WaitUntilFree serve a step short enough to run under the lock (adding an output):
//   it waits only while its id is held.
// A Claim releases on destruction. Waits end when the holders' command bodies end.
// Threads: any.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace brenic::engine::host {

class OutputClaims {
 public:
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class OutputClaims;
    Claim(OutputClaims* owner, std::optional<std::string> id) : owner_(owner), id_(std::move(id)) {}
    void Release() noexcept;

    OutputClaims* owner_ = nullptr;
    std::optional<std::string> id_;  // null: the settings
  };

  OutputClaims() = default;
  OutputClaims(const OutputClaims&) = delete;
  OutputClaims& operator=(const OutputClaims&) = delete;

  Claim Output(const std::string& id);
  Claim Settings();

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }
  // With Lock held: waits (releasing it meanwhile) until no command holds id or the settings;
  // false when it had to wait (what was decided under the lock may have changed).
  bool WaitUntilFree(std::unique_lock<std::mutex>& lock, const std::string& id);

 private:
  bool FreeLocked(const std::string& id) const { return !settings_ && outputs_.count(id) == 0; }

  std::mutex mu_;
  std::condition_variable cv_;   // with mu_: a claim was released
  std::set<std::string> outputs_;  // guarded by mu_
  bool settings_ = false;          // guarded by mu_
};

}  // namespace brenic::engine::host
