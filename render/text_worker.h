// TextWorker: rasters text off the render thread. It owns a TextOverlay (built and warmed on the
// compositor's thread, e.g. by drawing the slate) and its "text-raster" thread.
// - Draw* (any thread, in practice "render-clock"): asks for a picture of one target. Each target
//   keeps only its newest request: a title changed three times within a frame is rastered once.
//   Never waits for Cairo; copies the strings (a few small allocations per change).
// - SwapIn (the render thread, its context current): when a finished picture of the target is
//   there, uploads it into the texture, making the texture anew (TextOverlay::CreateTexture)
//   when it is empty or of another size, and returns what the picture is; else nullopt at once.
//   Take is the same without GL. A change shows a frame or a few after it was asked for.
// - Picture buffers are reused per target and are only ever freed on the raster thread or at
//   Stop, never by SwapIn.
// - A raster failure (a Cairo error) keeps the target's last picture, counts in Failures and
//   leaves its text in LastError; the thread carries on.
// - Stop (any thread but the raster thread; also the destructor): drops what is queued, ends the
//   thread (bounded join) and releases the overlay. Repeatable. Requests after Stop are ignored.
#pragma once

#include <cstdint>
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
  bool Rtl = false;        // the ticker's text reads right to left
  double TextWidth = 0;    // the ticker's measured text width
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

  explicit TextWorker(std::unique_ptr<TextOverlay> overlay);
  ~TextWorker();
  TextWorker(const TextWorker&) = delete;
  TextWorker& operator=(const TextWorker&) = delete;

  // Title into a textureWidth x textureHeight picture, drawn within w x h (the title texture is
  // 1920 wide; the classic and minimal styles draw 1100 of it and the rest stays transparent).
  void DrawTitle(int32_t textureWidth, int32_t textureHeight, int32_t w, int32_t h, std::string title,
                 std::string subtitle, std::string style);
  void DrawCard(int32_t w, int32_t h, std::string title, std::string subtitle, std::string theme);
  // target: Clock or MultiviewClock.
  void DrawClock(TextTarget target, int32_t w, int32_t h, std::string text);
  void DrawLabels(int32_t w, int32_t h, std::vector<MvLabel> labels);
  // Measures the text and rasters a strip of ceil(min(16000, text width + 1.2 h + 4)) x h: the
  // text, its shadow and the separator dot. The caller removes the strip itself for empty text.
  void DrawTickerStrip(std::string text, int32_t h);

  std::optional<TextReady> SwapIn(TextTarget target, platform::gl::GlTexture& texture);
  Finished Take(TextTarget target);

  uint64_t Failures() const;
  std::string LastError() const;
  void Stop();

 private:
  struct Job;
  void Post(Job job);
  static void Raster(TextOverlay& overlay, const Job& job, Result& result);

  std::shared_ptr<State> state_;
  platform::Thread thread_;
};

}  // namespace brenic::engine::render
