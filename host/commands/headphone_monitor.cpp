/*
 * Keeps at most one headphone render output, installed as the mixer's monitor sink. Ensure and
 * Stop hold ensure_mu_ for their whole run, so they never interleave; mu_ is held only to read or
 * swap current_, so Current, SetVolume and Json never wait on device work. The sink lambda holds
 * its own reference to the render, so a replaced output stays alive while the mixer may still call
 * it.
 */
#include "host/commands/headphone_monitor.h"

#include <span>
#include <utility>

#include "platform/base/numbers.h"

namespace brenic::engine::host {

namespace json = boost::json;

HeadphoneMonitor::HeadphoneMonitor(std::shared_ptr<audio::Mixer> mixer, std::string server)
    : mixer_(std::move(mixer)), server_(std::move(server)) {}

HeadphoneMonitor::~HeadphoneMonitor() { Stop(); }

bool HeadphoneMonitor::Ensure(const std::optional<std::string>& device, bool only_if_missing) {
  std::lock_guard serial(ensure_mu_);
  // Checked under ensure_mu_, so two concurrent callers with only_if_missing cannot both see no
  // output and both make one.
  if (only_if_missing && Current()) return false;
  auto render = std::make_shared<audio::WasapiRender>(device, server_);
  // Started before the swap: if Start throws, current_ and the mixer's sink still hold the
  // previous output.
  render->Start();
  std::shared_ptr<audio::WasapiRender> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(current_, render);
  }
  mixer_->SetMonitorSink([render](std::span<const float> block) { render->Feed(block); });
  // Disposed only after the mixer's sink points at the new output, and outside mu_.
  if (previous) previous->Dispose();
  return true;
}

void HeadphoneMonitor::SetVolume(double volume) {
  if (const auto render = Current()) render->SetVolume(volume);
}

json::object HeadphoneMonitor::Json() const {
  const auto render = Current();
  if (!render) {
    return {{"on", false},      {"device", nullptr}, {"deviceName", nullptr},
            {"running", false}, {"error", nullptr},  {"volume", 100}};
  }
  const std::string name = render->DeviceName();
  const auto error = render->LastError();
  json::object o;
  o["on"] = true;
  o["device"] = render->DeviceId() ? json::value(*render->DeviceId()) : json::value(nullptr);
  o["deviceName"] = name.empty() ? json::value(nullptr) : json::value(name);
  o["running"] = render->Running();
  o["error"] = error ? json::value(*error) : json::value(nullptr);
  // Volume 0..1 becomes a whole percent rounded half to even, e.g. 0.125 gives 12.5, which rounds
  // to 12.
  o["volume"] = platform::RoundHalfEvenToInt64(render->Volume() * 100.0);
  return o;
}

void HeadphoneMonitor::Stop() noexcept {
  std::lock_guard serial(ensure_mu_);
  std::shared_ptr<audio::WasapiRender> render;
  {
    std::lock_guard lock(mu_);
    render = std::move(current_);
  }
  try {
    // A failure here is swallowed so that the noexcept Stop, which the destructor also runs, still
    // disposes the render.
    mixer_->SetMonitorSink(nullptr);
  } catch (...) {
  }
  if (render) render->Dispose();
}

std::shared_ptr<audio::WasapiRender> HeadphoneMonitor::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace brenic::engine::host
