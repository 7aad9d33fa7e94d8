/*
 * Adapts the output commands to the live engine's output manager. Two kinds of access are used.
 * engine_.Outputs() makes the manager on first use; Add, Start, Probe, OutputCount, FfmpegPath and
 * EnableReplay go that way. OutputsIfAny() never makes one, and queries and stops through it
 * answer as if nothing existed when there is no manager. Settings records live on the engine.
 * Configure applies them to a manager only when one exists, and tells a busy refusal apart from
 * other errors.
 */
#include "host/commands/live_outputs_target.h"

#include <string_view>

#include "host/live_engine.h"
#include "output/destinations/output_error.h"
#include "output/encoder/name_pattern.h"
#include "output/manager/output_manager.h"
#include "platform/base/mono_time.h"

namespace brenic::engine::host {

namespace json = boost::json;

OutputClaims& LiveOutputsTarget::Claims() { return engine_.OutputCommandClaims(); }

void LiveOutputsTarget::EnsureManager() { engine_.Outputs(); }

bool LiveOutputsTarget::HasManager() const { return engine_.OutputsIfAny() != nullptr; }

std::optional<OutputInfo> LiveOutputsTarget::Find(const std::string& id) const {
  auto* m = engine_.OutputsIfAny();
  // Halted outputs are stopped first, so Running below reflects only outputs still working.
  if (m) m->StopHalted();  // a recording in "error" is not one in progress
  const auto d = m ? m->Get(id) : nullptr;
  if (!d) return std::nullopt;
  OutputInfo info;
  info.Running = d->Running();
  const auto files = d->Files();
  // The path is the most recent file the output wrote; it is empty when none has been written.
  if (!files.empty()) info.Path = files.back();
  return info;
}

// Counting creates the manager if none exists yet.
size_t LiveOutputsTarget::OutputCount() { return engine_.Outputs().All().size(); }

bool LiveOutputsTarget::DestinationsActive() const {
  auto* m = engine_.OutputsIfAny();
  if (m) m->StopHalted();  // nor one that keeps the encoder's settings from changing
  // With no manager, no destination counts as active.
  return m && m->DestinationsActive();
}

json::object LiveOutputsTarget::Status(const std::string& id) const {
  auto* m = engine_.OutputsIfAny();
  const auto d = m ? m->Get(id) : nullptr;
  // An unknown id, or no manager, gives an empty object rather than throwing.
  return d ? d->Status() : json::object();
}

json::object LiveOutputsTarget::RecStatus() const { return engine_.RecStatusJson(); }

std::optional<json::object> LiveOutputsTarget::EncoderStatus() const {
  auto* m = engine_.OutputsIfAny();
  if (!m) return std::nullopt;
  return m->EncoderStatus();
}

std::vector<output::ffmpeg::ProbeResult> LiveOutputsTarget::Probe(bool refresh) {
  return engine_.Outputs().Probe(refresh);
}

std::string LiveOutputsTarget::FfmpegPath() { return engine_.Outputs().FfmpegPath(); }

json::object LiveOutputsTarget::Add(const output::ffmpeg::OutputSpec& spec) {
  return engine_.Outputs().Add(spec)->Status();
}

bool LiveOutputsTarget::Remove(const std::string& id) {
  auto* m = engine_.OutputsIfAny();
  return m && m->Remove(id);
}

void LiveOutputsTarget::Start(const std::string& id) { engine_.Outputs().StartOutput(id); }

void LiveOutputsTarget::AwaitEncoded(const std::string& id) {
  // The time is taken before the lookups, so the wait is measured from the moment of the call.
  // Only a running output of kind "record" waits.
  const int64_t press = platform::MonoNowNs();
  auto* m = engine_.OutputsIfAny();
  const auto d = m ? m->Get(id) : nullptr;
  if (d && d->Running() && d->Spec().Kind == "record") m->AwaitEncoded(press);
}

std::optional<json::object> LiveOutputsTarget::Stop(const std::string& id) {
  auto* m = engine_.OutputsIfAny();
  const auto d = m ? m->Get(id) : nullptr;
  if (!d) return std::nullopt;
  // Returns the status read after Stop, so the caller sees the stopped state.
  d->Stop();
  return d->Status();
}

void LiveOutputsTarget::StopEncoderIfIdle() {
  if (auto* m = engine_.OutputsIfAny()) m->StopEncoderIfIdle();
}

EncoderRecords LiveOutputsTarget::Settings() const {
  return {engine_.VideoSettings(), engine_.AudioSettings(), engine_.Recorder()};
}

void LiveOutputsTarget::StoreSettings(const EncoderRecords& records) {
  engine_.SetEncoderSettings(records.Video, records.Audio, records.Recorder);
}

CanvasInfo LiveOutputsTarget::Canvas() const {
  const auto& setup = engine_.Setup();
  return {setup.Width, setup.Height, setup.Fps};
}

bool LiveOutputsTarget::Configure(const EncoderRecords& records) {
  auto* m = engine_.OutputsIfAny();
  // No manager means nothing to reconfigure, so this counts as applied.
  if (!m) return true;
  try {
    m->Configure(records.Video, records.Audio, records.Recorder);
  } catch (const output::ffmpeg::OutputError& e) {
    // Only InvalidOperation whose message equals kSettingsBusy becomes false. Any other
    // OutputError, or any other exception, propagates.
    if (e.GetKind() == output::ffmpeg::OutputError::Kind::InvalidOperation &&
        std::string_view(e.what()) == output::ffmpeg::OutputManager::kSettingsBusy) {
      return false;
    }
    throw;
  }
  return true;
}

std::optional<double> LiveOutputsTarget::ReplaySeconds() const {
  auto* m = engine_.OutputsIfAny();
  const auto replay = m ? m->Replay() : nullptr;
  if (!replay) return std::nullopt;
  return replay->Seconds();
}

void LiveOutputsTarget::DropReplay() {
  auto* m = engine_.OutputsIfAny();
  if (!m) return;
  // The replay is cleared first, so the idle check that follows no longer counts it as a user of
  // the encoder.
  m->ClearReplay();
  m->StopEncoderIfIdle();
}

void LiveOutputsTarget::EnableReplay(double seconds) {
  // Creates the manager if needed, unlike DropReplay.
  engine_.Outputs().EnableReplay(seconds);
}

std::string LiveOutputsTarget::NameNow(std::string_view pattern) const { return output::FormatNamePatternNow(pattern); }

void LiveOutputsTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

}  // namespace brenic::engine::host
