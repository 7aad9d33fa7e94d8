// ScreenSet: the compositor's output windows and the multiview they may show.
// - Screens: an immutable array of windows, replaced whole under the screens lock (AddScreen,
//   RemoveScreen, Dispose on control threads) and read without it (Screens, ScreensWantPreview).
// - The multiview (1920 x 1080: preview and program boxes above, up to 16 input tiles below with
//   tally borders, labels and a clock) is made when the first multiview window is added: its
//   target texture through the device's loader on the calling thread, its framebuffer lazily on
//   the render thread. Labels and the clock are rastered by the compositor's TextWorker, only on
//   change, and swapped in without waiting.
// - The preview box follows the load governor: its label says when the engine renders the
//   preview less often or not at all, and while it renders none the box is black.
// - Step (render thread, once per frame after the snapshot step) holds the screens lock for the
//   whole step: it draws the multiview when an open multiview window exists, then, for every
//   window that gives a frame, the source letterboxed into it. A window closing meanwhile takes
//   the same lock only in its host's handler, and Step never waits for a window thread.
// - RemoveScreen disposes the window outside the lock. Dispose empties the array under the lock,
//   disposes every window, then drops the multiview resources.
// Threads: as above; SetMultiviewInputs from any thread.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/switcher_frame.h"
#include "platform/base/shared_slot.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "render/multiview_layout.h"
#include "render/screen_output.h"

namespace brenic::engine::render {

class GpuDevice;
class Shaders;
class TextWorker;

// What the screens step draws from, all on the render thread's context.
struct ScreenSources {
  const Shaders* Programs = nullptr;
  const SwitcherFrame* Frame = nullptr;
  GLuint Program = 0;
  int32_t ProgramWidth = 0;
  int32_t ProgramHeight = 0;
  GLuint Preview = 0;
  int32_t PreviewWidth = 0;
  int32_t PreviewHeight = 0;
  // Per input: its picture when it has one this tick, else 0 (the slate is drawn).
  std::array<GLuint, kMultiviewMaxTiles> Pictures{};
  GLuint Slate = 0;
  TextWorker* Text = nullptr;  // null: no labels and no clock
  // The load governor's level: the preview label tells it, and at the top level, where the engine
  // renders no preview at all, the preview box stays black rather than show a stale picture.
  int32_t PreviewStepDown = 0;
};

class ScreenSet {
 public:
  using ScreenList = std::vector<std::shared_ptr<ScreenOutput>>;

  explicit ScreenSet(GpuDevice& device);
  ~ScreenSet();
  ScreenSet(const ScreenSet&) = delete;
  ScreenSet& operator=(const ScreenSet&) = delete;

  // Throws GpuError when the multiview target cannot be made (the window is not added then).
  void AddScreen(std::shared_ptr<ScreenOutput> screen);
  void RemoveScreen(const std::shared_ptr<ScreenOutput>& screen);
  std::shared_ptr<const ScreenList> Screens() const;
  // An open window shows the preview or the multiview.
  bool ScreensWantPreview() const;
  static bool WantPreview(const ScreenList& screens);
  void SetMultiviewInputs(std::vector<MultiviewInput> inputs, const std::string& language);

  // Render thread.
  void Step(const ScreenSources& sources);

  void Dispose();

  int64_t MultiviewFrames() const { return multiview_frames_.load(std::memory_order_relaxed); }
  // Label sets asked of the text worker (tests: labels are redrawn only on change).
  int64_t LabelDraws() const { return label_draws_.load(std::memory_order_relaxed); }
  // Render thread, tests: the multiview picture (null before the first multiview window).
  const platform::gl::GlTexture* MultiviewTexture() const;

 private:
  void DrawMultiview(const ScreenSources& sources);
  void Boxed(const Shaders& shaders, const RectN& rect, int border, MultiviewColor color, GLuint picture);

  GpuDevice& device_;
  platform::SharedSlot<ScreenList> screens_;
  mutable std::mutex screens_mu_;  // held by Step for the whole step and by every array change

  // Guarded by screens_mu_.
  std::vector<MultiviewInput> inputs_;
  std::string language_ = "ar";
  bool labels_dirty_ = true;
  std::string labelled_program_;
  std::string labelled_preview_;
  int32_t labelled_step_down_ = 0;
  bool labelled_once_ = false;
  int64_t clock_second_ = -1;
  std::shared_ptr<platform::gl::GlTexture> multiview_;  // made through the loader
  // Render thread (under screens_mu_ during Step).
  platform::gl::GlFramebuffer multiview_fbo_;
  platform::gl::GlTexture labels_;
  platform::gl::GlTexture clock_;
  uint64_t labels_asked_ = 0, clock_asked_ = 0;  // the newest requests' generations

  std::atomic<int64_t> multiview_frames_{0};
  std::atomic<int64_t> label_draws_{0};
};

}  // namespace brenic::engine::render
