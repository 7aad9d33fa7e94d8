/*
 * Draws every frame of the program and preview on the device's main context. Render, Upload,
 * RenderThumb, Dispose and the image uploads all hold frame_mu_, so they never overlap, and a
 * disposed compositor draws nothing. Key images are made on the caller's thread and staged in
 * KeyImages under its own mutex; KeySwaps moves them into place at the start of each DrawLayers.
 * Adjustments and keys are copied per layer under adjust_mu_, so a setter on another thread never
 * tears a value that is being drawn. The single DrawCB cb_ is reset before each draw, so no field
 * from the previous draw carries over.
 */
#include "render/compositor.h"

#include <algorithm>
#include <stdexcept>
#include <ctime>
#include <string>

#include "platform/base/mono_time.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_error.h"
#include "render/compositor_overlays.h"
#include "render/frame_pacer.h"
#include "render/image_texture.h"
#include "render/text_overlay.h"
#include "render/text_worker.h"

namespace brenic::engine::render {

namespace {

using platform::gl::GlTexture;

// The unsigned cast turns a negative index into a huge value, so one compare rejects both ends: -1
// becomes 4294967295, which is not below 16.
bool Valid(int32_t input) { return static_cast<uint32_t>(input) < static_cast<uint32_t>(Compositor::kInputs); }

}  // namespace

// Key images: made on the caller's thread, swapped in on the render thread.
struct Compositor::KeyImages {
  std::mutex mu;
  // Lets KeySwaps skip the mutex on the frames where nothing is staged; it is stored with release
  // under mu and loaded with acquire.
  std::atomic<bool> any_pending{false};
  std::array<GlTexture, kInputs> pending;  // guarded by mu
  // A pending entry with an empty texture is a staged clear: the swap then leaves current empty.
  std::array<bool, kInputs> is_pending{};  // guarded by mu
  // Mirrors whether current holds a texture, so HasKeyImage can answer from any thread without
  // touching current.
  std::array<bool, kInputs> has_current{};  // guarded by mu
  std::array<GlTexture, kInputs> current;  // render thread (Dispose under the frame lock)
};

// The framebuffer is made over the texture just assigned, so the texture must be built first; move
// assignment drops the previous pair.
void Compositor::Target::Build(int32_t w, int32_t h) {
  texture = GlTexture(GL_RGBA8, w, h);
  fbo = platform::gl::GlFramebuffer(texture);
  width = w;
  height = h;
}

void Compositor::Target::Bind() const { fbo.Bind(); }

void Compositor::Target::Reset() {
  fbo.Reset();
  texture.Reset();
}

// Example: 1920 x 1080 with divisor 5 gives 384 x 216. A width of 1000 with divisor 3 gives 333,
// which loses one and becomes 332. Any quotient of 0, 1 or 2 becomes 2.
std::pair<int32_t, int32_t> Compositor::PreviewSize(int32_t width, int32_t height, int32_t divisor) {
  const int32_t d = divisor < 2 ? 1 : divisor;
  auto side = [d](int32_t v) {
    const int32_t s = v / d;
    return s < 3 ? 2 : (s & ~1);
  };
  return {side(width), side(height)};
}

Compositor::Compositor(GpuDevice& device, int32_t width, int32_t height, int32_t previewDivisor)
    : device_(device),
      width_(width),
      height_(height),
      key_images_(std::make_unique<KeyImages>()),
      overlays_(std::make_unique<Overlays>()) {
  if (width < 1 || height < 1) throw std::invalid_argument("compositor size must be at least 1 x 1");
  auto* context = platform::gl::GpuContext::Current();
  // The current context must belong to this device's group, since every target is built on it and
  // later sampled there.
  if (!context || context->Group() != device.Device().Id()) {
    throw platform::gl::GpuError("Compositor failed: no context of the device is current on this thread");
  }
  GLint max_size = 0;
  // Querying the limit needs the current context checked just above.
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (width > max_size || height > max_size) {
    throw platform::gl::GpuError("Compositor failed: " + std::to_string(width) + " x " + std::to_string(height) +
                                 " exceeds the GL texture limit " + std::to_string(max_size));
  }
  shaders_ = std::make_unique<Shaders>(device);
  program_.Build(width, height);
  scratch_old_.Build(width, height);
  scratch_new_.Build(width, height);
  const auto [pw, ph] = PreviewSize(width, height, previewDivisor);
  preview_.Build(pw, ph);
  thumb_.Build(kThumbWidth, kThumbHeight);
  keep_alive_.Build(1, 1);
  slate_ = TextOverlay::CreateTexture(kSlateWidth, kSlateHeight);
  // The slate is drawn here, synchronously; every later text goes through the raster thread.
  auto overlay = std::make_unique<TextOverlay>();
  overlay->DrawSlate(slate_, kSlateWidth, kSlateHeight);
  text_ = std::make_unique<TextWorker>(std::move(overlay));
  // glibc's localtime_r does not read TZ again by itself.
  tzset();
  const float black[4] = {0, 0, 0, 1};
  // Clears every target to opaque black, so a target that is read before its first draw shows
  // black.
  for (const Target* t : {&program_, &scratch_old_, &scratch_new_, &preview_, &thumb_, &keep_alive_}) {
    glClearNamedFramebufferfv(t->fbo.Name(), GL_COLOR, 0, black);
  }
}

Compositor::~Compositor() { Dispose(); }

// A pipe slot picture takes precedence over the input's own upload. Valid comes first because both
// arrays are indexed by the input.
GLuint Compositor::InputPicture(int32_t input) const {
  if (!Valid(input)) return 0;
  if (PipePictures[input] != 0) return PipePictures[input];
  const auto& gpu = inputs_[input];
  return gpu && gpu->HasPicture() ? gpu->Picture().Name() : 0;
}

// Throws before any GL call when no context is current.
void Compositor::Common() {
  auto* context = platform::gl::GpuContext::Current();
  if (!context) throw platform::gl::GpuError("Compositor: no GL context is current on this thread");
  // A tap, converter or upload may have left any of these behind.
  glBindVertexArray(context->EmptyVao());
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// The GpuInput is created lazily on the input's first frame. If GpuInput::Upload throws, the
// exception leaves through the lock guard, and no time or slow step is recorded.
void Compositor::Upload(int32_t input, const FrameView& frame) {
  std::lock_guard lock(frame_mu_);
  if (disposed_ || !Valid(input)) return;
  auto& gpu = inputs_[input];
  if (!gpu) gpu = std::make_unique<GpuInput>(device_);
  Common();
  const int64_t start = platform::MonoNowNs();
  // A true result means the input's textures were rebuilt; it is counted as a recreate.
  const bool rebuilt = gpu->Upload(frame, *shaders_, cb_);
  if (rebuilt) input_recreates_.fetch_add(1, std::memory_order_relaxed);
  const double ms = static_cast<double>(platform::MonoNowNs() - start) / 1e6;
  upload_times_.Add(ms);
  if (ms > kSlowStepMs) CountSlowStep();
}

// The title texture is updated during set-up, before SetupDone. Preview, program, the graphics
// under the title, the title and fade to black then follow in that order, each drawing over the
// program target.
bool Compositor::Render(const SwitcherFrame& frame, bool renderPreview, FramePacer* pacer) {
  std::lock_guard lock(frame_mu_);
  if (disposed_) return false;
  if (pacer) pacer->Begin();
  Common();
  UpdateTitleTexture();
  if (pacer) pacer->SetupDone();
  if (renderPreview) DrawScene(frame.Preview.get(), preview_);
  RenderProgram(frame);
  // RenderGraphicsUnder returns the space the title must keep free, and RenderTitle receives it.
  RenderTitle(RenderGraphicsUnder());
  RenderFtb();
  // Rebinds the default framebuffer, so later draws by the caller cannot land in the program
  // target.
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  if (pacer) pacer->DrawDone();
  frames_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Compositor::RenderThumb(const Scene& scene) {
  std::lock_guard lock(frame_mu_);
  if (disposed_) return;
  Common();
  DrawScene(&scene, thumb_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void Compositor::RenderProgram(const SwitcherFrame& frame) {
  if (!(frame.Mix >= 0)) {  // -1, or NaN: no transition
    DrawScene(frame.Program.get(), program_);
    return;
  }
  // A mix above 1 is clamped: 1.3 draws as 1.
  const float p = std::min(frame.Mix, 1.0f);
  const TransitionSpec& style = frame.Style;
  if (style.Kind == TransitionKind::Stinger) {
    // The scene cuts at CutAt: with CutAt 0.5, p 0.4 still shows the program and p 0.6 the
    // preview. The stinger input is then drawn over the whole target.
    DrawScene(p < style.CutAt ? frame.Program.get() : frame.Preview.get(), program_);
    const int32_t input = StingerInput.load(std::memory_order_relaxed);
    const GLuint picture = InputPicture(input);
    // InputPicture returns 0 for an invalid index such as the default -1, and the && stops before
    // InputHasPicture is indexed with it.
    if (picture != 0 && InputHasPicture[input]) {
      program_.Bind();
      Shaders::SetPremultiplied();
      // The four values are left, top, right and bottom in NDC, so this covers the whole target.
      const float whole[4] = {-1, 1, 1, -1};
      DrawTexture(picture, whole, 1);
      glBindTextureUnit(0, 0);
    }
    return;
  }
  DrawScene(frame.Program.get(), scratch_old_);
  DrawScene(frame.Preview.get(), scratch_new_);
  program_.Bind();
  Shaders::SetOpaque();
  cb_ = DrawCB{};
  // Kinds ordered before Dip need only the progress. Dip and the kinds after it also take a
  // colour, the kind and the direction.
  if (static_cast<int32_t>(style.Kind) < static_cast<int32_t>(TransitionKind::Dip)) {
    cb_.prm[0] = p;
    shaders_->Draw(shaders_->PSMix(), cb_, scratch_old_.texture.Name(), scratch_new_.texture.Name());
  } else {
    cb_.r0[0] = style.R;
    cb_.r0[1] = style.G;
    cb_.r0[2] = style.B;
    cb_.r0[3] = 1;
    cb_.prm[0] = p;
    cb_.prm[1] = static_cast<float>(style.Kind);
    cb_.prm[2] = static_cast<float>(style.Dir);
    shaders_->Draw(shaders_->PSTrans(), cb_, scratch_old_.texture.Name(), scratch_new_.texture.Name());
  }
  // The next DrawScene writes into the scratch targets: never leave them bound for sampling.
  glBindTextureUnit(0, 0);
  glBindTextureUnit(1, 0);
}

// Clearing to opaque black means a null scene, or gaps between layers, show black.
void Compositor::DrawScene(const Scene* scene, const Target& target) {
  target.Bind();
  const float black[4] = {0, 0, 0, 1};
  glClearNamedFramebufferfv(target.fbo.Name(), GL_COLOR, 0, black);
  Shaders::SetPremultiplied();
  if (scene) DrawLayers(*scene, target.width, target.height, RectN{0, 0, 1, 1}, 1);
}

// The colour is passed as given; callers premultiply it themselves, as the border and key fills
// do.
void Compositor::Fill(const float ndc[4], float r, float g, float b, float a) {
  cb_ = DrawCB{};
  std::copy(ndc, ndc + 4, cb_.dst);
  cb_.prm[0] = r;
  cb_.prm[1] = g;
  cb_.prm[2] = b;
  cb_.prm[3] = a;
  shaders_->Draw(shaders_->PSFill(), cb_);
}

// Only the right source edge u1 is set; the other source fields keep DrawCB{} defaults.
void Compositor::DrawTexture(GLuint texture, const float ndc[4], float opacity, float u1) {
  cb_ = DrawCB{};
  std::copy(ndc, ndc + 4, cb_.dst);
  cb_.src[2] = u1;
  cb_.prm[0] = opacity;
  shaders_->Draw(shaders_->PSTex(), cb_, texture);
}

// The acquire load pairs with the release store in SetKeyImage, so a set flag guarantees the
// staged textures are visible.
void Compositor::KeySwaps() {
  KeyImages& k = *key_images_;
  if (!k.any_pending.load(std::memory_order_acquire)) return;
  std::array<GlTexture, kInputs> released;
  {
    std::lock_guard lock(k.mu);
    for (int i = 0; i < kInputs; ++i) {
      if (!k.is_pending[i]) continue;
      released[i] = std::move(k.current[i]);
      k.current[i] = std::move(k.pending[i]);
      k.is_pending[i] = false;
      k.has_current[i] = static_cast<bool>(k.current[i]);
    }
    k.any_pending.store(false, std::memory_order_release);
  }
  // released dies here, outside the lock: GL keeps a deleted texture alive for queued draws.
}

// Layer rectangles are fractions of box. They map to NDC with y flipped: Dst {0.5, 0, 0.5, 0.5} in
// the full box gives {0, 1, 1, 0}, the top-right quarter.
void Compositor::DrawLayers(const Scene& scene, int32_t w, int32_t h, const RectN& box, float opacity) {
  KeySwaps();
  for (const Layer& layer : scene.Layers) {
    const int32_t input = layer.Input;
    if (!Valid(input)) continue;
    const float x = box.X + layer.Dst.X * box.W;
    const float y = box.Y + layer.Dst.Y * box.H;
    const float lw = layer.Dst.W * box.W;
    const float lh = layer.Dst.H * box.H;
    const float lo = layer.Opacity * opacity;
    const float ndc[4] = {2 * x - 1, 1 - 2 * y, 2 * (x + lw) - 1, 1 - 2 * (y + lh)};
    const GLuint picture = InputPicture(input);
    const bool shown = InputHasPicture[input] && picture != 0;
    if (layer.Border) {
      // 8/w NDC is 4 pixels, because the NDC span of 2 covers w pixels. With w 1920 that is about
      // 0.0042.
      const float gx = 8.0f / static_cast<float>(w);
      const float gy = 8.0f / static_cast<float>(h);
      const float grown[4] = {ndc[0] - gx, ndc[1] + gy, ndc[2] + gx, ndc[3] - gy};
      Fill(grown, kFillGold[0] * lo, kFillGold[1] * lo, kFillGold[2] * lo, lo);
    }
    // An input without a picture this tick shows the no-signal slate, scaled to the layer.
    if (!shown) {
      DrawTexture(slate_.Name(), ndc, lo);
      continue;
    }
    InputAdjust a;
    ChromaKey k;
    {
      // Copies are taken under the lock, and drawing runs without it, so setters never wait for
      // the GPU.
      std::lock_guard lock(adjust_mu_);
      a = adjusts_[input];
      k = keys_[input];
    }
    if (k.On) {
      DrawKeyed(layer, ndc, picture, a, k, lo, input);
    } else if (a.IsNone()) {
      cb_ = DrawCB{};
      std::copy(ndc, ndc + 4, cb_.dst);
      cb_.src[0] = layer.Crop.X;
      cb_.src[1] = layer.Crop.Y;
      cb_.src[2] = layer.Crop.Right();
      cb_.src[3] = layer.Crop.Bottom();
      cb_.prm[0] = lo;
      shaders_->Draw(shaders_->PSTex(), cb_, picture);
    } else {
      // Adjusted layers take their UVs from a.Uv over the crop; the colour shader runs only when
      // NeedsColour holds.
      const auto uv = a.Uv(layer.Crop);
      cb_ = DrawCB{};
      std::copy(ndc, ndc + 4, cb_.dst);
      cb_.src[0] = uv.ULeft;
      cb_.src[1] = uv.VTop;
      cb_.src[2] = uv.URight;
      cb_.src[3] = uv.VBottom;
      cb_.prm[0] = lo;
      if (a.NeedsColour()) {
        cb_.r1[0] = a.Brightness;
        cb_.r1[1] = a.Contrast;
        cb_.r1[2] = a.Saturation;
        cb_.prm[1] = a.Sharpness;
        shaders_->Draw(shaders_->PSAdj(), cb_, picture);
      } else {
        shaders_->Draw(shaders_->PSTex(), cb_, picture);
      }
    }
  }
  // Leaves no picture bound on unit 0, because a later draw may render into a texture that was
  // sampled here.
  glBindTextureUnit(0, 0);
}

void Compositor::DrawKeyed(const Layer& layer, const float ndc[4], GLuint picture, const InputAdjust& a,
                           const ChromaKey& k, float opacity, int32_t input) {
  // The background goes under the keyed picture. An Image background with no current texture draws
  // nothing there, so the target's black shows through.
  if (k.Bg == KeyBackground::Color) {
    Fill(ndc, k.BgR * opacity, k.BgG * opacity, k.BgB * opacity, opacity);
  } else if (k.Bg == KeyBackground::Image && key_images_->current[input]) {
    DrawTexture(key_images_->current[input].Name(), ndc, opacity);
  }
  const auto uv = a.Uv(layer.Crop);
  const auto [cb, cr] = k.KeyCbCr();
  cb_ = DrawCB{};
  std::copy(ndc, ndc + 4, cb_.dst);
  cb_.src[0] = uv.ULeft;
  cb_.src[1] = uv.VTop;
  cb_.src[2] = uv.URight;
  cb_.src[3] = uv.VBottom;
  cb_.r1[0] = a.Brightness;
  cb_.r1[1] = a.Contrast;
  cb_.r1[2] = a.Saturation;
  cb_.r2[0] = cb;
  cb_.r2[1] = cr;
  cb_.r2[2] = k.Similarity;
  cb_.r2[3] = k.Smoothness;
  cb_.off[0] = k.Spill;
  cb_.prm[0] = opacity;
  shaders_->Draw(shaders_->PSKey(), cb_, picture);
}

void Compositor::SetAdjust(int32_t input, const InputAdjust& adjust) {
  if (!Valid(input)) return;
  // Clamping happens before the lock to keep the locked section short.
  const InputAdjust clamped = adjust.Clamped();
  std::lock_guard lock(adjust_mu_);
  adjusts_[input] = clamped;
}

InputAdjust Compositor::GetAdjust(int32_t input) const {
  if (!Valid(input)) return {};
  std::lock_guard lock(adjust_mu_);
  return adjusts_[input];
}

void Compositor::SetKey(int32_t input, const ChromaKey& key) {
  if (!Valid(input)) return;
  const ChromaKey clamped = key.Clamped();
  std::lock_guard lock(adjust_mu_);
  keys_[input] = clamped;
}

ChromaKey Compositor::GetKey(int32_t input) const {
  if (!Valid(input)) return {};
  std::lock_guard lock(adjust_mu_);
  return keys_[input];
}

// The texture is made before the lock. If MakeImageBetweenFrames throws, pending is untouched and
// the previous image stays. nullopt stages an empty texture, which clears the image at the next
// swap. A second call before that swap replaces the staged one.
void Compositor::SetKeyImage(int32_t input, std::optional<std::span<const std::byte>> bgra, int32_t width,
                             int32_t height) {
  if (!Valid(input)) return;
  GlTexture made;
  if (bgra) made = MakeImageBetweenFrames(*bgra, width, height);
  GlTexture replaced;
  {
    KeyImages& k = *key_images_;
    std::lock_guard lock(k.mu);
    replaced = std::move(k.pending[input]);
    k.pending[input] = std::move(made);
    k.is_pending[input] = true;
    k.any_pending.store(true, std::memory_order_release);
  }
  // replaced dies here, outside the lock (its delete may go through the loader).
}

GlTexture Compositor::MakeImageBetweenFrames(std::span<const std::byte> bgra, int32_t width, int32_t height) {
  // Passing frame_mu_ makes the upload take the frame lock where it runs, so it falls between two
  // frames.
  return MakeImageTexture(device_, bgra, width, height, &frame_mu_);
}

bool Compositor::HasKeyImage(int32_t input) const {
  if (!Valid(input)) return false;
  KeyImages& k = *key_images_;
  std::lock_guard lock(k.mu);
  // A staged change answers first, because it is what the next frame will show.
  return k.is_pending[input] ? static_cast<bool>(k.pending[input]) : k.has_current[input];
}

void Compositor::Dispose() {
  std::lock_guard lock(frame_mu_);
  if (disposed_) return;
  // Set before releasing, so a Render or Upload that takes the lock afterwards returns at once.
  disposed_ = true;
  ReleaseGl();
}

void Compositor::ReleaseGl() {
  // Without a context of the device here, textures go through the loader and framebuffers to the
  // main context's delete queue (drained when the device takes it back).
  for (auto& input : inputs_) {
    if (input) input->Dispose();
    input.reset();
  }
  {
    KeyImages& k = *key_images_;
    std::lock_guard lock(k.mu);
    for (int i = 0; i < kInputs; ++i) {
      k.pending[i].Reset();
      k.current[i].Reset();
      k.is_pending[i] = false;
      k.has_current[i] = false;
    }
    k.any_pending.store(false, std::memory_order_release);
  }
  for (Target* t : {&program_, &scratch_old_, &scratch_new_, &preview_, &thumb_, &keep_alive_}) t->Reset();
  slate_.Reset();
  // Stops the raster thread after the slate and targets are reset and before the overlay textures.
  if (text_) text_->Stop();
  {
    Overlays& o = *overlays_;
    std::lock_guard lock(o.mu);
    o.logo_pending.Reset();
    o.logo_is_pending = false;
    o.logo_has_current = false;
    // Drops the picture-in-picture scenes as well, so none of them stays referenced after
    // disposal.
    for (auto& slot : o.pips) slot.scene.reset();
  }
  for (auto* t : {&overlays_->logo, &overlays_->strip, &overlays_->clock_tex, &overlays_->card_tex,
                  &overlays_->title_tex}) {
    t->Reset();
  }
  if (shaders_) shaders_->Dispose();
}

}  // namespace brenic::engine::render
