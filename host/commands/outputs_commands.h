// OutputsCommands: the recording, encoder-settings and output commands ("recStart", "recStop",
// "recStatus", "encoderGet", "encoderSet", "encoders", "outputAdd", "outputStart", "outputStop",
// "outputStatus", "outputRemove") over an OutputsTarget. Every command that starts, stops or
// removes an output holds that output's claim for its whole run, and encoderSet the settings'
// claim (OutputClaims), so two clients' recStarts never stop each other's recording and
// encoderSet's check of running outputs stays true until its Configure; no lock is held while a
// command waits for the encoder or a file, so the other commands answer meanwhile. Argument
// checks come before the first change; state keys are raised also when a step fails after
// something changed.
// Threads: Handle from any command thread; the target outlives the object.
#pragma once

#include <memory>
#include <string_view>

#include <boost/json/object.hpp>

#include "host/commands/command_handler.h"
#include "host/commands/outputs_target.h"

namespace brenic::engine::host {

class LiveEngine;

class OutputsCommands final : public CommandHandler {
 public:
  explicit OutputsCommands(std::shared_ptr<OutputsTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;

  // {"bitrate", "gop", "rate", "preset", "encoder", "profile", "lowLatency", "bframes",
  //  "forceSoftware", "audioBitrate", "dir", "fragmented", "container", "segmentMinutes",
  //  "minFreeMB", "canvas", "presets", "active"}
  boost::json::object EncoderSettingsJson() const;

 private:
  control::ApiResult RecStart(const boost::json::value* data);
  control::ApiResult RecStop();
  control::ApiResult StartOutput(const std::string& id);
  control::ApiResult OutputAdd(const boost::json::value* data);
  control::ApiResult OutputStop(const boost::json::value* data);
  control::ApiResult OutputStatus(const boost::json::value* data);
  control::ApiResult OutputRemove(const boost::json::value* data);
  control::ApiResult EncoderSet(const boost::json::value* data);
  control::ApiResult EncodersList(const boost::json::value* data);

  std::shared_ptr<OutputsTarget> target_;
};

std::unique_ptr<CommandHandler> MakeOutputsCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
