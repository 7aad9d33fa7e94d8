// LiveOutputsTarget: the output commands' target over the live engine: its output manager
// (created on first use by LiveEngine::Outputs), settings records, canvas, output commands mutex
// and replay hooks. Threads: any command thread; the engine outlives the object.
#pragma once

#include "host/commands/outputs_target.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveOutputsTarget final : public OutputsTarget {
 public:
  explicit LiveOutputsTarget(LiveEngine& engine) : engine_(engine) {}

  OutputClaims& Claims() override;
  void EnsureManager() override;
  bool HasManager() const override;
  std::optional<OutputInfo> Find(const std::string& id) const override;
  size_t OutputCount() override;
  bool DestinationsActive() const override;
  boost::json::object Status(const std::string& id) const override;
  boost::json::object RecStatus() const override;
  std::optional<boost::json::object> EncoderStatus() const override;
  std::vector<output::ffmpeg::ProbeResult> Probe(bool refresh) override;
  std::string FfmpegPath() override;
  boost::json::object Add(const output::ffmpeg::OutputSpec& spec) override;
  bool Remove(const std::string& id) override;
  void Start(const std::string& id) override;
  void AwaitEncoded(const std::string& id) override;
  std::optional<boost::json::object> Stop(const std::string& id) override;
  void StopEncoderIfIdle() override;
  EncoderRecords Settings() const override;
  void StoreSettings(const EncoderRecords& records) override;
  CanvasInfo Canvas() const override;
  bool Configure(const EncoderRecords& records) override;
  std::optional<double> ReplaySeconds() const override;
  void DropReplay() override;
  void EnableReplay(double seconds) override;
  std::string NameNow(std::string_view pattern) const override;
  void Raise(const std::vector<std::string>& keys) override;

 private:
  LiveEngine& engine_;
};

}  // namespace brenic::engine::host
