/*
 * Owns the two feed streams and the shared FeedHost. Start and Stop create, swap and dispose
 * FeedStream instances while holding control_mu_, while Tap, Status, Config and Any only read the
 * two-slot table under table_mu_. Source sizes and the engine rate live in a SharedSlot that each
 * setter replaces whole and Start reads once. A removed stream is reported through the host as a
 * null frame after disposal, and a change of streams is reported as a configuration change.
 */
#include "output/feed/preview_feed.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "output/feed/feed_args.h"

namespace brenic::engine::output {

namespace json = boost::json;

namespace {

void CheckIndex(int32_t stream) {
  if (stream != 0 && stream != 1) throw std::out_of_range("feed stream must be 0 or 1");
}

}  // namespace

PreviewFeed::PreviewFeed(render::GpuDevice& device, std::string ffmpeg_path, FeedHost::ProbeResultsProvider probe,
                         FeedHost::VideoSettingsProvider settings, ffmpeg::RollingLog& log, FeedTimings timings)
    : host_(std::make_shared<FeedHost>(device, std::move(ffmpeg_path), std::move(probe), std::move(settings), log,
                                       timings)) {
  // Seeds the slot so the dereferenced Load in setters and in Start always has a value.
  sizes_.Emplace(Sizes{});
}

PreviewFeed::~PreviewFeed() { Dispose(); }

void PreviewFeed::SetEngineFps(double fps) {
  // Copy, modify and replace, so a reader sees a whole old or new Sizes.
  Sizes s = *sizes_.Load();
  s.EngineFps = fps;
  sizes_.Emplace(s);
}

void PreviewFeed::SetProgramSize(int32_t width, int32_t height) {
  Sizes s = *sizes_.Load();
  s.ProgramW = width;
  s.ProgramH = height;
  sizes_.Emplace(s);
}

void PreviewFeed::SetPreviewSize(int32_t width, int32_t height) {
  Sizes s = *sizes_.Load();
  s.PreviewW = width;
  s.PreviewH = height;
  sizes_.Emplace(s);
}

std::vector<std::string> PreviewFeed::Args(const std::string& encoder, const FeedParams& params) {
  return FeedArgs::Build(encoder, params);
}

void PreviewFeed::Start(int32_t stream, FeedParams requested) {
  CheckIndex(stream);
  const Sizes sizes = *sizes_.Load();
  // Stream 0 takes the program size and stream 1 the preview size.
  const int32_t source_w = stream == 0 ? sizes.ProgramW : sizes.PreviewW;
  const int32_t source_h = stream == 0 ? sizes.ProgramH : sizes.PreviewH;
  FeedParams params = requested;
  if (stream == 1) {
    // Only stream 1 is clamped; 1280x720 requested against an 852x480 preview gives 852x480.
    params.W = std::min(params.W, source_w);
    params.H = std::min(params.H, source_h);
  }
  // Rounds down to even, so 853 becomes 852.
  params.W &= ~1;
  params.H &= ~1;

  std::lock_guard control(control_mu_);
  // Equal params return without disposing anything or raising events.
  if (auto current = Stream(stream); current && current->Params() == params) return;
  // The old stream is disposed and a reset raised before the replacement exists.
  if (auto old = Exchange(stream, nullptr)) {
    old->Dispose();
    host_->RaiseFrame(stream, nullptr, false);
  }
  auto created = std::make_shared<FeedStream>(host_, stream, params, source_w, source_h, sizes.EngineFps);
  // From here Tap can reach the new stream, before Begin runs.
  Exchange(stream, created);
  if (stream == 1) {
    // The preview-active handler hears true on every creation of stream 1, replacements included.
    if (auto active = preview_active_.Load(); active && *active) (*active)(true);
  }
  created->Begin();
  host_->RaiseConfigChanged();
}

void PreviewFeed::Stop(int32_t stream) {
  CheckIndex(stream);
  std::lock_guard control(control_mu_);
  auto old = Exchange(stream, nullptr);
  if (!old) return;
  // False is reported before the stream is disposed.
  if (stream == 1) {
    if (auto active = preview_active_.Load(); active && *active) (*active)(false);
  }
  old->Dispose();
  host_->RaiseFrame(stream, nullptr, false);
  host_->RaiseConfigChanged();
}

// The two reads take the lock separately, so the streams can change between them.
bool PreviewFeed::Any() const { return Stream(0) || Stream(1); }

json::object PreviewFeed::Status() const {
  json::array list;
  for (int32_t i = 0; i < 2; ++i) {
    if (auto stream = Stream(i)) list.push_back(stream->Status());
  }
  json::object o;
  o["active"] = !list.empty();
  o["streams"] = std::move(list);
  return o;
}

json::object PreviewFeed::Config() const {
  json::array list;
  for (int32_t i = 0; i < 2; ++i) {
    if (auto stream = Stream(i)) list.push_back(stream->ConfigJson());
  }
  json::object o;
  o["streams"] = std::move(list);
  return o;
}

void PreviewFeed::Dispose() {
  // Stop on an empty slot returns, so Dispose running again from the destructor does nothing more.
  Stop(0);
  Stop(1);
}

void PreviewFeed::Tap(int32_t stream, const platform::gl::GlTexture& picture, int64_t due) {
  // An out-of-range index is ignored here rather than thrown.
  if (stream != 0 && stream != 1) return;
  if (auto target = Stream(stream)) target->Tap(picture, due);
}

std::shared_ptr<FeedStream> PreviewFeed::Stream(int32_t stream) const {
  if (stream != 0 && stream != 1) return nullptr;
  std::lock_guard lock(table_mu_);
  // The copy made under the lock keeps the stream alive after the lock is released.
  return streams_[stream];
}

std::shared_ptr<FeedStream> PreviewFeed::Exchange(int32_t stream, std::shared_ptr<FeedStream> value) {
  std::lock_guard lock(table_mu_);
  // Returns the previous occupant so the caller can dispose it outside table_mu_.
  return std::exchange(streams_[stream], std::move(value));
}

}  // namespace brenic::engine::output
