// TextWorker: rasters text off the render thread. It owns a TextOverlay (built and warmed on the
// compositor's thread, e.g. by drawing the slate) and its "text-raster" thread.
// - Draw* (any thread, in practice "render-clock"): asks for a picture of one target and returns
//   the request's generation (per target, from 1, one up per request). Each target keeps only its
//   newest request: a title changed three times within a frame is rastered once. Never waits for
//   Cairo; copies the strings (a few small allocations per change).
// - Every finished picture carries the generation of the request it answers. Take (no GL) hands
//   out the finished picture whatever it answers, one finished just before a newer request
//   included. SwapIn (the render thread, its context current) is told which request it wants and
//   uploads the finished picture only when it answers that one, making the texture anew
//   (TextOverlay::CreateTexture) when it is empty or of another size, and returns what the
//   picture is; a picture of an earlier request is dropped and the texture keeps what it showed;
//   else nullopt at once. A change shows a frame or a few after it was asked for.
// - Picture buffers are reused per target and are only ever freed on the raster thread or at
//   Stop, never by SwapIn.
// - A raster failure (a Cairo error) keeps the target's last picture, counts in Failures and
//   leaves its text in LastError; the thread carries on.
// - Stop (any thread but the raster thread; also the destructor): drops what is queued, ends the
//   thread (bounded join) and releases the overlay. Repeatable. Requests after Stop are ignored.
// - Hooks (tests), set before the first request, run on the raster thread around each raster.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/thread.h"
#include "platform/gl/gl_texture.h"
#include "render/mv_label.h"
#include "render/text_image.h"
#include "render/text_overlay.h"

namespace brenic::engine::render {

enum class TextTarget { Title, Card, Clock, Ticker, MultiviewLabels, MultiviewClock };

// What a finished picture is.
struct TextReady {
  int32_t Width = 0;
  int32_t Height = 0;
  bool Rtl = false;         // the ticker's text reads right to left
  double TextWidth = 0;     // the ticker's measured text width
  uint64_t Generation = 0;  // the request it answers
};

class TextWorker {
  struct State;
  struct Result;

 public:
  // A finished picture taken out of the worker; its buffer goes back for reuse when this dies.
  class Finished {
   public:
    Finished();
    Finished(Finished&&) noexcept;
    Finished& operator=(Finished&&) noexcept;
    ~Finished();
    explicit operator bool() const { return result_ != nullptr; }
    const TextImage& Image() const;
    TextReady Ready() const;

   private:
    friend class TextWorker;
    std::shared_ptr<State> state_;
    int target_ = 0;
    std::unique_ptr<Result> result_;
  };

  // Test hooks: BeforeRaster runs before a request is rastered, AfterRaster once its picture can
  // be taken (or its raster failed).
  struct Hooks {
    std::function<void(TextTarget)> BeforeRaster;
    std::function<void(TextTarget)> AfterRaster;
  };

  explicit TextWorker(std::unique_ptr<TextOverlay> overlay);
  ~TextWorker();
  TextWorker(const TextWorker&) = delete;
  TextWorker& operator=(const TextWorker&) = delete;

  // Each returns the request's generation.
  // Title into a textureWidth x textureHeight picture, drawn within w x h (the title texture is
  // 1920 wide; the classic and minimal styles draw 1100 of it and the rest stays transparent).
  uint64_t DrawTitle(int32_t textureWidth, int32_t textureHeight, int32_t w, int32_t h, std::string title,
                     std::string subtitle, std::string style);
  uint64_t DrawCard(int32_t w, int32_t h, std::string title, std::string subtitle, std::string theme);
  // target: Clock or MultiviewClock.
  uint64_t DrawClock(TextTarget target, int32_t w, int32_t h, std::string text);
  uint64_t DrawLabels(int32_t w, int32_t h, std::vector<MvLabel> labels);
  // Measures the text and rasters a strip of ceil(min(16000, text width + 1.2 h + 4)) x h: the
  // text, its shadow and the separator dot. The caller removes the strip itself for empty text.
  uint64_t DrawTickerStrip(std::string text, int32_t h);

  // generation: the request whose picture is wanted (0: none, every picture is dropped).
  std::optional<TextReady> SwapIn(TextTarget target, platform::gl::GlTexture& texture, uint64_t generation);
  Finished Take(TextTarget target);

  void SetHooks(Hooks hooks);

  uint64_t Failures() const;
  std::string LastError() const;
  void Stop();

 private:
  struct Job;
  uint64_t Post(Job job);
  static void Raster(TextOverlay& overlay, const Job& job, Result& result);

  std::shared_ptr<State> state_;
  platform::Thread thread_;
};

}  // namespace brenic::engine::render
