/*
 * Keeps the output windows as a copy-on-write list that is swapped under screens_mu_, and feeds
 * them from the render thread. Each Step loads that list and, when an open multiview window
 * exists, first composes the multiview into the shared multiview_ texture. It then gives every
 * window a frame holding the program, the preview or that multiview, letterboxed. AddScreen must
 * make the multiview texture before the first multiview window is appended, and Dispose disposes
 * the windows before it releases the GL objects they were fed from.
 */
#include "render/screen_set.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "core/step_down_governor.h"
#include "platform/gl/gpu_error.h"
#include "render/draw_cb.h"
#include "render/gpu_device.h"
#include "render/shaders.h"
#include "render/text_worker.h"

namespace brenic::engine::render {

using platform::gl::GlFramebuffer;
using platform::gl::GlTexture;

namespace {

// Pixel size of the clock picture asked of the text worker, which holds one "HH:MM:SS" string.
constexpr int32_t kMultiviewClockWidth = 220;
constexpr int32_t kMultiviewClockHeight = 64;

void SetNdc(DrawCB& cb, const std::array<float, 4>& ndc) { std::copy(ndc.begin(), ndc.end(), cb.dst); }

// Draws a solid rectangle: PSFill takes its colour from prm[0..3].
void Fill(const Shaders& shaders, const std::array<float, 4>& ndc, MultiviewColor c) {
  DrawCB cb;
  SetNdc(cb, ndc);
  cb.prm[0] = c.R;
  cb.prm[1] = c.G;
  cb.prm[2] = c.B;
  cb.prm[3] = c.A;
  shaders.Draw(shaders.PSFill(), cb);
}

// Draws the texture stretched over the rectangle through PSTex.
void Picture(const Shaders& shaders, const std::array<float, 4>& ndc, GLuint texture) {
  DrawCB cb;
  SetNdc(cb, ndc);
  cb.prm[0] = 1;
  shaders.Draw(shaders.PSTex(), cb, texture);
}

}  // namespace

ScreenSet::ScreenSet(GpuDevice& device) : device_(device) { screens_.Emplace(ScreenList{}); }

ScreenSet::~ScreenSet() { Dispose(); }

// A null screen is ignored. The texture is made outside the lock, because Step holds screens_mu_
// for a whole frame. The second check keeps only one texture when two adds race, and the loser's
// texture is dropped. If RunWithContext throws, the screen is never appended.
void ScreenSet::AddScreen(std::shared_ptr<ScreenOutput> screen) {
  if (!screen) return;
  if (screen->Kind() == ScreenKind::Multiview) {
    bool exists;
    {
      std::lock_guard lock(screens_mu_);
      exists = multiview_ != nullptr;
    }
    if (!exists) {
      std::shared_ptr<GlTexture> texture;
      device_.RunWithContext(
          [&] { texture = std::make_shared<GlTexture>(GL_RGBA8, kMultiviewWidth, kMultiviewHeight); });
      std::lock_guard lock(screens_mu_);
      if (!multiview_) multiview_ = std::move(texture);
    }
  }
  std::lock_guard lock(screens_mu_);
  // Copy, append and store, so a reader still holding the old list keeps a valid array.
  auto list = std::make_shared<ScreenList>(*screens_.Load());
  list->push_back(std::move(screen));
  screens_.Store(std::move(list));
}

// std::erase matches by pointer identity; a screen that is not in the list leaves it unchanged but
// is still disposed. Dispose runs after the lock is released, so it never waits on a window while
// holding the lock that Step and window handlers take.
void ScreenSet::RemoveScreen(const std::shared_ptr<ScreenOutput>& screen) {
  {
    std::lock_guard lock(screens_mu_);
    auto list = std::make_shared<ScreenList>(*screens_.Load());
    std::erase(*list, screen);
    screens_.Store(std::move(list));
  }
  if (screen) screen->Dispose();
}

std::shared_ptr<const ScreenSet::ScreenList> ScreenSet::Screens() const { return screens_.Load(); }

// Null and closed entries count for nothing; one open preview or multiview window is enough.
bool ScreenSet::WantPreview(const ScreenList& screens) {
  return std::any_of(screens.begin(), screens.end(),
                     [](const auto& s) { return s && s->Kind() != ScreenKind::Program && !s->Closed(); });
}

bool ScreenSet::ScreensWantPreview() const {
  auto screens = screens_.Load();
  return screens && WantPreview(*screens);
}

void ScreenSet::SetMultiviewInputs(std::vector<MultiviewInput> inputs, const std::string& language) {
  std::lock_guard lock(screens_mu_);
  inputs_ = std::move(inputs);
  // Any language other than "en", including an empty one, falls back to "ar".
  language_ = language == "en" ? "en" : "ar";
  labels_dirty_ = true;
}

const GlTexture* ScreenSet::MultiviewTexture() const { return multiview_.get(); }

// Fills the whole rect with the border colour, then covers all but a border-pixel frame with the
// picture, or with black when picture is 0. A border of 4 leaves a 4-pixel coloured frame.
void ScreenSet::Boxed(const Shaders& shaders, const RectN& rect, int border, MultiviewColor color, GLuint picture) {
  Fill(shaders, NdcOf(rect), color);
  const auto inside = NdcOf(rect, static_cast<float>(border));
  if (picture) {
    Picture(shaders, inside, picture);
  } else {
    Fill(shaders, inside, {0, 0, 0, 1});
  }
}

void ScreenSet::DrawMultiview(const ScreenSources& src) {
  const Shaders& shaders = *src.Programs;
  const SwitcherFrame& frame = *src.Frame;
  // Inputs beyond kMultiviewMaxTiles get no tile.
  const int n = std::min<int>(static_cast<int>(inputs_.size()), kMultiviewMaxTiles);
  const std::string program_name = frame.Program ? frame.Program->Name : std::string();
  const std::string preview_name = frame.Preview ? frame.Preview->Name : std::string();
  if (src.Text) {
    // Labels are rastered again only when the inputs, language, program or preview name, or
    // step-down level change; labelled_once_ forces the first request.
    if (labels_dirty_ || !labelled_once_ || program_name != labelled_program_ || preview_name != labelled_preview_ ||
        src.PreviewStepDown != labelled_step_down_) {
      labelled_program_ = program_name;
      labelled_preview_ = preview_name;
      labelled_step_down_ = src.PreviewStepDown;
      labels_dirty_ = false;
      labelled_once_ = true;
      labels_asked_ = src.Text->DrawLabels(
          kMultiviewWidth, kMultiviewHeight,
          MultiviewLabels(language_, preview_name, program_name, inputs_, src.PreviewStepDown));
      label_draws_.fetch_add(1, std::memory_order_relaxed);
    }
    // The clock is requested at most once per wall-clock second.
    const time_t now = time(nullptr);
    if (static_cast<int64_t>(now) != clock_second_) {
      clock_second_ = now;
      struct tm local {};
      localtime_r(&now, &local);
      char text[16];
      std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
      clock_asked_ = src.Text->DrawClock(TextTarget::MultiviewClock, kMultiviewClockWidth, kMultiviewClockHeight, text);
    }
    // Only the newest request's picture; the old one stays until it comes.
    src.Text->SwapIn(TextTarget::MultiviewLabels, labels_, labels_asked_);
    src.Text->SwapIn(TextTarget::MultiviewClock, clock_, clock_asked_);
  }
  // Created here on the render thread's context, because framebuffer objects are not shared
  // between contexts.
  if (!multiview_fbo_) multiview_fbo_ = GlFramebuffer(*multiview_);
  multiview_fbo_.Bind();
  glViewport(0, 0, kMultiviewWidth, kMultiviewHeight);
  const float background[4] = {kMultiviewBackground.R, kMultiviewBackground.G, kMultiviewBackground.B,
                               kMultiviewBackground.A};
  glClearNamedFramebufferfv(multiview_fbo_.Name(), GL_COLOR, 0, background);
  Shaders::SetOpaque();
  // A non-negative Mix gives the program box the transition colour instead of red.
  const bool mixing = frame.Mix >= 0;
  // At the governor's top level the preview picture is replaced by 0, so Boxed fills the box
  // black.
  const bool preview_paused = src.PreviewStepDown >= StepDownGovernor::kMaxLevel;
  Boxed(shaders, kPreviewBox, kBoxBorder, kPreviewGreen, preview_paused ? 0 : src.Preview);
  Boxed(shaders, kProgramBox, kBoxBorder, mixing ? kTransitionAmber : kProgramRed, src.Program);
  for (int i = 0; i < n; ++i) {
    const int32_t input = inputs_[static_cast<size_t>(i)].Input;
    // An input outside 0..kMultiviewMaxTiles-1, or one without a picture this tick, shows the
    // slate; input 20, for example, shows the slate.
    const bool valid = input >= 0 && input < kMultiviewMaxTiles;
    GLuint picture = valid ? src.Pictures[static_cast<size_t>(input)] : 0;
    if (!picture) picture = src.Slate;
    const Tally tally = TileTally(frame.Program.get(), frame.Preview.get(), frame.Mix, input);
    Boxed(shaders, TileRect(i, n), TallyBorder(tally), TallyColor(tally), picture);
  }
  // Labels and clock are blended over the opaque boxes, full frame and clock corner respectively.
  Shaders::SetPremultiplied();
  if (labels_) Picture(shaders, {-1, 1, 1, -1}, labels_.Name());
  if (clock_) Picture(shaders, {kClockNdc[0], kClockNdc[1], kClockNdc[2], kClockNdc[3]}, clock_.Name());
  glBindTextureUnit(0, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  multiview_frames_.fetch_add(1, std::memory_order_relaxed);
}

void ScreenSet::Step(const ScreenSources& src) {
  std::lock_guard lock(screens_mu_);
  auto screens = screens_.Load();
  // With no windows, no shaders or no frame, no window is given a frame this step.
  if (!screens || screens->empty() || !src.Programs || !src.Frame) return;
  // Closed multiview windows do not count, so the multiview is not composed for them.
  const bool multiview = multiview_ && std::any_of(screens->begin(), screens->end(), [](const auto& s) {
                           return s->Kind() == ScreenKind::Multiview && !s->Closed();
                         });
  if (multiview) DrawMultiview(src);
  for (const auto& screen : *screens) {
    GLuint source = src.Program;
    int32_t sw = src.ProgramWidth, sh = src.ProgramHeight;
    if (screen->Kind() == ScreenKind::Multiview) {
      if (!multiview) continue;
      source = multiview_->Name();
      sw = kMultiviewWidth;
      sh = kMultiviewHeight;
    } else if (screen->Kind() == ScreenKind::Preview) {
      source = src.Preview;
      sw = src.PreviewWidth;
      sh = src.PreviewHeight;
    }
    auto target = screen->BeginFrame();
    // A closed window gives no target and is skipped without EndFrame.
    if (!target) continue;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target->Framebuffer);
    glViewport(0, 0, target->Width, target->Height);
    const float black[4] = {0, 0, 0, 1};
    glClearNamedFramebufferfv(target->Framebuffer, GL_COLOR, 0, black);
    Shaders::SetOpaque();
    // With no source texture, the window shows only the black clear.
    if (source) Picture(*src.Programs, Letterbox(sw, sh, target->Width, target->Height), source);
    glBindTextureUnit(0, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    screen->EndFrame();
  }
}

// Swaps in an empty list under the lock, disposes the old windows outside it, and then frees the
// multiview objects. It can safely run twice, since the second call finds an empty list.
void ScreenSet::Dispose() {
  std::shared_ptr<const ScreenList> old;
  {
    std::lock_guard lock(screens_mu_);
    old = screens_.Exchange(std::make_shared<const ScreenList>());
  }
  if (old) {
    for (const auto& screen : *old) screen->Dispose();
  }
  std::lock_guard lock(screens_mu_);
  multiview_fbo_.Reset();
  labels_.Reset();
  clock_.Reset();
  multiview_.reset();
}

}  // namespace brenic::engine::render
