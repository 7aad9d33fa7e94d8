// FakeOutputsTarget: an OutputsTarget that keeps a registry in memory and records every changing
// call by name (with its main argument), so a test sees what a command reached and in which
// order. Failures are injected per call. Thread-safe (one mutex), for the concurrency tests.
#pragma once

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/commands/outputs_target.h"
#include "output/destinations/output_error.h"

namespace brenic::engine::host {

class FakeOutputsTarget : public OutputsTarget {
 public:
  struct Output {
    output::ffmpeg::OutputSpec Spec;
    bool Running = false;
  };

  // Returns the same member every time, without taking mu_.
  OutputClaims& Claims() override { return claims_; }
  void EnsureManager() override {
    std::lock_guard lock(mu_);
    // The error is thrown before has_manager is set, so a failed call leaves no manager.
    if (manager_error) std::rethrow_exception(manager_error);
    has_manager = true;
  }
  bool HasManager() const override {
    std::lock_guard lock(mu_);
    return has_manager;
  }
  std::optional<OutputInfo> Find(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = outputs.find(id);
    if (it == outputs.end()) return std::nullopt;
    return OutputInfo{it->second.Running, PathOf(it->second)};
  }
  size_t OutputCount() override {
    std::lock_guard lock(mu_);
    // Counting outputs also marks a manager as present.
    has_manager = true;
    return outputs.size();
  }
  bool DestinationsActive() const override {
    std::lock_guard lock(mu_);
    for (const auto& [id, o] : outputs) {
      if (o.Running) return true;
    }
    return false;
  }
  boost::json::object Status(const std::string& id) const override {
    std::lock_guard lock(mu_);
    // An unknown id gives an empty object.
    return StatusOf(id);
  }
  boost::json::object RecStatus() const override {
    std::lock_guard lock(mu_);
    // Only the output with id "rec" is consulted; "idle" when there is none.
    auto it = outputs.find("rec");
    if (it == outputs.end()) return {{"state", "idle"}};
    return {{"state", it->second.Running ? "recording" : "stopped"}, {"path", PathOf(it->second)}};
  }
  std::optional<boost::json::object> EncoderStatus() const override {
    std::lock_guard lock(mu_);
    if (!has_manager) return std::nullopt;
    // Uses the unlocked helper because mu_ is already held here; calling DestinationsActive would
    // lock the same non-recursive mutex twice.
    return boost::json::object{{"running", DestinationsActiveLocked()}};
  }
  std::vector<output::ffmpeg::ProbeResult> Probe(bool refresh) override {
    std::lock_guard lock(mu_);
    // Probes go to reads, not to calls, so they stay out of the list of changing calls.
    reads.push_back(refresh ? "Probe refresh" : "Probe");
    return probe;
  }
  std::string FfmpegPath() override { return "/usr/bin/ffmpeg"; }

  boost::json::object Add(const output::ffmpeg::OutputSpec& spec) override {
    std::lock_guard lock(mu_);
    // The call and spec are recorded before either failure, so a failed Add still shows in calls
    // and added. A new output starts stopped.
    calls.push_back("Add " + spec.Id);
    added.push_back(spec);
    if (add_error) std::rethrow_exception(add_error);
    if (outputs.count(spec.Id)) throw output::ffmpeg::OutputError::Argument("output id missing or already used");
    outputs[spec.Id] = Output{spec, false};
    return StatusOf(spec.Id);
  }
  bool Remove(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = outputs.find(id);
    // An unknown id returns false and records nothing.
    if (it == outputs.end()) return false;
    calls.push_back("Remove " + id);
    if (it->second.Running) ++removed_running;
    outputs.erase(it);
    return true;
  }
  void Start(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = outputs.find(id);
    // An unknown id throws before anything is recorded; a start_error is thrown after recording
    // and leaves the output stopped.
    if (it == outputs.end()) throw output::ffmpeg::OutputError::KeyNotFound(id);
    calls.push_back("Start " + id);
    if (start_error) std::rethrow_exception(start_error);
    it->second.Running = true;
  }
  std::optional<boost::json::object> Stop(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = outputs.find(id);
    // An unknown id gives nothing and records nothing.
    if (it == outputs.end()) return std::nullopt;
    calls.push_back("Stop " + id);
    it->second.Running = false;
    return StatusOf(id);
  }
  void StopEncoderIfIdle() override {
    std::lock_guard lock(mu_);
    calls.push_back("StopEncoderIfIdle");
  }
  EncoderRecords Settings() const override {
    std::lock_guard lock(mu_);
    return records;
  }
  void StoreSettings(const EncoderRecords& r) override {
    std::lock_guard lock(mu_);
    calls.push_back("StoreSettings");
    records = r;
  }
  CanvasInfo Canvas() const override { return canvas; }
  bool Configure(const EncoderRecords& r) override {
    std::lock_guard lock(mu_);
    // Records the video format, for example "Configure 1920x1080@30/1"; a configure_error is
    // thrown after recording, and configure_busy makes it return false.
    calls.push_back("Configure " + std::to_string(r.Video.Width) + "x" + std::to_string(r.Video.Height) + "@" +
                    std::to_string(r.Video.FpsNum) + "/" + std::to_string(r.Video.FpsDen));
    if (configure_error) std::rethrow_exception(configure_error);
    return !configure_busy;
  }
  std::optional<double> ReplaySeconds() const override {
    std::lock_guard lock(mu_);
    return replay_seconds;
  }
  void DropReplay() override {
    std::lock_guard lock(mu_);
    calls.push_back("DropReplay");
    replay_seconds.reset();
  }
  void EnableReplay(double seconds) override {
    std::lock_guard lock(mu_);
    // The record truncates the seconds, so 7.9 is logged as "EnableReplay 7".
    calls.push_back("EnableReplay " + std::to_string(static_cast<int>(seconds)));
    replay_seconds = seconds;
  }
  std::string NameNow(std::string_view pattern) const override {
    // The default recorder pattern gives one fixed name and any other pattern is returned
    // unchanged, so no name here depends on the time.
    return pattern == output::RecorderSettings{}.NamePattern ? "brenic-20260102-030405" : std::string(pattern);
  }
  void Raise(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    raised.push_back(keys);
  }

  // Put an output in the registry as if an earlier command had made it.
  void Register(const std::string& id, bool running, const std::string& kind = "record") {
    std::lock_guard lock(mu_);
    // Registering is not recorded in calls and marks a manager as present. Only a "record" kind
    // gets a FileBase, so its path is "/rec/<id>.mp4"; other kinds have an empty path.
    has_manager = true;
    output::ffmpeg::OutputSpec spec;
    spec.Id = id;
    spec.Kind = kind;
    if (kind == "record") spec.FileBase = "/rec/" + id;
    outputs[id] = Output{spec, running};
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls;
  }

  // Mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  bool has_manager = false;
  std::map<std::string, Output> outputs;
  EncoderRecords records;
  CanvasInfo canvas{1920, 1080, Rational{30, 1}};
  std::optional<double> replay_seconds;
  std::vector<output::ffmpeg::ProbeResult> probe;
  std::exception_ptr manager_error, add_error, start_error, configure_error;
  bool configure_busy = false;  // Configure refuses: the encoder runs
  std::vector<std::string> calls;  // changing calls, in order
  mutable std::vector<std::string> reads;
  std::vector<std::vector<std::string>> raised;
  std::vector<output::ffmpeg::OutputSpec> added;
  int removed_running = 0;  // a running output removed: a recording stopped at its start

 private:
  // The FileBase with ".mp4" appended, or empty when there is no FileBase.
  static std::string PathOf(const Output& o) { return o.Spec.FileBase ? *o.Spec.FileBase + ".mp4" : std::string(); }
  // The caller must already hold mu_.
  bool DestinationsActiveLocked() const {
    for (const auto& [id, o] : outputs) {
      if (o.Running) return true;
    }
    return false;
  }
  // The caller must already hold mu_; a known id reports "connected" while running and "stopped"
  // otherwise.
  boost::json::object StatusOf(const std::string& id) const {
    auto it = outputs.find(id);
    if (it == outputs.end()) return {};
    return {{"id", id}, {"state", it->second.Running ? "connected" : "stopped"}};
  }

  OutputClaims claims_;
};

}  // namespace brenic::engine::host
