// Compositor: the one object that draws on the main context. Each tick the video engine hands it
// the switcher's frame; it draws the preview scene, the program (a scene, a transition or a
// stinger over a scene), then the graphics overlays onto the program target.
//
// Targets (RGBA8, one level, each with a framebuffer of the main context): program W x H, two
// scratch targets W x H (the two scenes of a transition), preview (PreviewSize), thumbnail
// 320 x 180 and a 1 x 1 keep-alive. Plain textures filled by upload: the no-signal slate
// 640 x 360 (drawn at construction), and the title 1920 x 170, the clock 300 x 84, the card W x H
// and the ticker strip, made when the text thread's first picture of each arrives. Pictures are premultiplied; an opaque layer covers, a transparent one blends.
//
// Threads:
// - Construct on the thread that holds the device's main context (it builds every target there),
//   then hand the context to "render-clock". Upload, Render, RenderThumb and the texture getters
//   run there only, as do PipePictures and InputHasPicture (written by the video engine each
//   tick).
// - Setters and getters of adjustments, keys, key images and overlays: any thread. A change shows
//   from the next frame on. Key and logo images are made into textures on the caller's thread
//   (through the device's loader when it holds no context) between two frames: the upload takes
//   the frame lock where it runs, so it waits for a Render that is running while a Render never
//   waits for the loader's other jobs (llvmpipe reads other contexts' framebuffers and scenes
//   without their locks while one context maps or samples a resource, and an upload racing a
//   frame crashed in the driver). No holder of the frame lock waits for the loader: Dispose
//   frees through it without waiting.
// - Fps and StingerInput: set by the host before the clock starts; read on any thread.
// - Dispose: any thread. It waits for a Render that is running, frees every GL object (at once
//   when the caller holds a context of the device, else through the loader and the main
//   context's delete queue) and stops the text thread; later Render and Upload calls do nothing.
//   Repeatable; the destructor disposes.
// Failures: the constructor and Upload throw GpuError; Render throws what a GL wrapper throws,
// holding no lock afterwards. Bad input indices (outside 0..15) are ignored by setters and answered
// with defaults by getters.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/chroma_key.h"
#include "core/frame_view.h"
#include "core/histogram.h"
#include "core/input_adjust.h"
#include "core/scene.h"
#include "core/switcher_frame.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "render/corner.h"
#include "render/draw_cb.h"
#include "render/gpu_device.h"
#include "render/gpu_input.h"
#include "render/graphics_state.h"
#include "render/overlay_clocks.h"
#include "render/pip_info.h"
#include "render/shaders.h"

namespace brenic::engine::render {

class FramePacer;
class TextWorker;

class Compositor {
 public:
  static constexpr int kInputs = 16;
  static constexpr int kThumbWidth = 320;
  static constexpr int kThumbHeight = 180;
  static constexpr int kSlateWidth = 640;
  static constexpr int kSlateHeight = 360;

  // Throws GpuError (no current context of the device, a size beyond the GL limit, a target
  // that cannot be built) and std::invalid_argument for a side below 1.
  Compositor(GpuDevice& device, int32_t width, int32_t height, int32_t previewDivisor);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // W / d x H / d; d below 2 counts as 1; a side below 3 becomes 2, an odd side loses one. Pure.
  static std::pair<int32_t, int32_t> PreviewSize(int32_t width, int32_t height, int32_t divisor);

  // The input's own upload (no upload pipe): render thread. Throws what GpuInput::Upload throws.
  void Upload(int32_t input, const FrameView& frame);
  // One frame: preview (when asked), program, overlays. Render thread. With a pacer, marks the
  // frame's start, the end of its set-up and the end of its drawing there; the caller runs its
  // own steps and then FramePacer::End, the one place that waits for the GPU. Returns false
  // (nothing drawn, nothing marked) once disposed.
  bool Render(const SwitcherFrame& frame, bool renderPreview, FramePacer* pacer = nullptr);
  // The scene into the thumbnail target. Render thread.
  void RenderThumb(const Scene& scene);

  void SetAdjust(int32_t input, const InputAdjust& adjust);
  InputAdjust GetAdjust(int32_t input) const;
  void SetKey(int32_t input, const ChromaKey& key);
  ChromaKey GetKey(int32_t input) const;
  // bgra: width x height x 4 bytes, rows top first; nullopt clears the image. Throws
  // std::invalid_argument for a size that does not match or a side outside 1..16384 (before
  // any GL call) and GpuError when the texture cannot be made; the previous image stays then.
  void SetKeyImage(int32_t input, std::optional<std::span<const std::byte>> bgra, int32_t width, int32_t height);
  bool HasKeyImage(int32_t input) const;

  // Overlays. Setters return at once; a change shows from the next frame on.
  // fadeMs: frames = max(1, fadeMs / (1000 / fps) to the nearest, ties to even), saturating.
  void SetTitle(bool on, std::optional<std::string> line1, std::optional<std::string> line2, double fadeMs,
                double fps);
  void SetTitleStyle(const std::string& style);
  void SetCard(bool on, std::optional<std::string> line1, std::optional<std::string> line2,
               std::optional<std::string> theme);
  // Same rules and errors as SetKeyImage.
  void SetLogoImage(std::span<const std::byte> bgra, int32_t width, int32_t height);
  void SetLogo(std::optional<bool> on, std::optional<Corner> corner, std::optional<float> size,
               std::optional<float> opacity);
  void SetTicker(bool on, std::optional<std::string> text, std::optional<float> speed);
  void SetClock(bool on, std::optional<std::string> mode, std::optional<Corner> corner, std::optional<int64_t> target);
  void SetFtb(bool on, double fadeMs);
  bool FtbOn() const;
  // slot 1..4, else std::out_of_range naming "slot".
  void SetPip(int32_t slot, bool on, ScenePtr scene, std::optional<Corner> corner, std::optional<float> size);
  std::array<PipInfo, 4> Pips() const;
  std::vector<ScenePtr> PipScenesOnAir() const;
  void RefreshPipScenes(const SceneList& scenes);
  GraphicsState Graphics() const;
  // max(1, ms / (1000 / Fps) to the nearest, ties to even), saturating.
  int32_t FadeTicks(double ms) const;
  // Tests: the clocks the overlay clock reads. Before the first frame.
  void SetClocks(OverlayClocks clocks);

  // Render thread (valid until Dispose).
  const platform::gl::GlTexture& ProgramTexture() const { return program_.texture; }
  const platform::gl::GlTexture& PreviewTexture() const { return preview_.texture; }
  const platform::gl::GlTexture& ThumbTexture() const { return thumb_.texture; }
  const platform::gl::GlTexture& KeepAliveTexture() const { return keep_alive_.texture; }
  const platform::gl::GlTexture& SlateTexture() const { return slate_; }
  // PipePictures[i] if set, else the input's uploaded picture, else 0.
  GLuint InputPicture(int32_t input) const;
  const Shaders& Programs() const { return *shaders_; }
  // The text thread, for other render-thread pictures (multiview labels and clock).
  TextWorker* Text() const { return text_.get(); }

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t PreviewWidth() const { return preview_.width; }
  int32_t PreviewHeight() const { return preview_.height; }

  // Render thread: a pipe slot's texture per input (0 = none; valid until the pipe's next take),
  // and whether the input has a picture this tick (status Ok, Frozen or Black).
  std::array<GLuint, kInputs> PipePictures{};
  std::array<bool, kInputs> InputHasPicture{};
  // Set by the host before the clock starts.
  std::atomic<double> Fps{30.0};
  std::atomic<int32_t> StingerInput{-1};

  // Render-thread steps over kSlowStepMs (uploads here); SlowStep is set by such a step and
  // cleared by its reader (the video engine).
  static constexpr double kSlowStepMs = 100.0;
  int64_t SlowSteps() const { return slow_steps_.load(std::memory_order_relaxed); }
  std::atomic<bool> SlowStep{false};
  void CountSlowStep() {
    slow_steps_.fetch_add(1, std::memory_order_relaxed);
    SlowStep.store(true, std::memory_order_relaxed);
  }
  int64_t InputRecreates() const { return input_recreates_.load(std::memory_order_relaxed); }
  const Histogram& UploadTimes() const { return upload_times_; }
  int64_t Frames() const { return frames_.load(std::memory_order_relaxed); }

  void Dispose();

 private:
  struct Target {
    platform::gl::GlTexture texture;
    platform::gl::GlFramebuffer fbo;
    int32_t width = 0;
    int32_t height = 0;
    void Build(int32_t w, int32_t h);
    void Bind() const;  // draw framebuffer + viewport
    void Reset();
  };
  struct KeyImages;
  struct Overlays;

  void Common();
  // A null scene leaves the target black.
  void DrawScene(const Scene* scene, const Target& target);
  void DrawLayers(const Scene& scene, int32_t w, int32_t h, const RectN& box, float opacity);
  void DrawKeyed(const Layer& layer, const float ndc[4], GLuint picture, const InputAdjust& a, const ChromaKey& k,
                 float opacity, int32_t input);
  void KeySwaps();
  void RenderProgram(const SwitcherFrame& frame);
  void Fill(const float ndc[4], float r, float g, float b, float a);
  void DrawTexture(GLuint texture, const float ndc[4], float opacity, float u1 = 1);
  // Overlays (render thread).
  void FillPx(double x, double y, double w, double h, const float rgba[4], float opacity);
  void DrawPx(GLuint texture, double x, double y, double w, double h, float opacity, float u1 = 1);
  void UpdateTitleTexture();
  double RenderGraphicsUnder();
  void RenderTitle(double keepFree);
  void RenderFtb();
  void ReleaseGl();
  // MakeImageTexture under the frame lock (see Threads).
  platform::gl::GlTexture MakeImageBetweenFrames(std::span<const std::byte> bgra, int32_t width, int32_t height);

  GpuDevice& device_;
  const int32_t width_;
  const int32_t height_;
  std::unique_ptr<Shaders> shaders_;
  DrawCB cb_;
  Target program_, scratch_old_, scratch_new_, preview_, thumb_, keep_alive_;
  platform::gl::GlTexture slate_;
  std::array<std::unique_ptr<GpuInput>, kInputs> inputs_;

  mutable std::mutex adjust_mu_;
  std::array<InputAdjust, kInputs> adjusts_{};  // guarded by adjust_mu_
  std::array<ChromaKey, kInputs> keys_{};       // guarded by adjust_mu_

  std::unique_ptr<KeyImages> key_images_;
  std::unique_ptr<Overlays> overlays_;
  std::unique_ptr<TextWorker> text_;

  std::mutex frame_mu_;  // held by Render, Upload, RenderThumb, Dispose and image uploads
  bool disposed_ = false;  // guarded by frame_mu_

  std::atomic<int64_t> slow_steps_{0};
  std::atomic<int64_t> input_recreates_{0};
  std::atomic<int64_t> frames_{0};
  Histogram upload_times_;
};

}  // namespace brenic::engine::render
