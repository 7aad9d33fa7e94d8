// WebPageSource: a video input showing a live web page, rendered off screen by the engine's
// shared headless browser (Browser) at exactly the canvas size and received as its JPEG
// screencast; each frame is decoded, fitted and published like a screen capture (FitPublisher),
// the last one re-published every 100 ms while the page does not change.
// Each source has a browser context of its own (pages of one site in one context share a
// renderer and would freeze together). Page sound is muted; the input has no sound.
// One thread per source, "web-" + name: waits for the browser, opens the page, decodes the
// newest frame, acknowledges frames paced to the canvas rate (the browser sends the next one only
// then), re-publishes, and pings the page every second: no answer within 5 s crashes and reloads
// it. Dialogs are dismissed at once; a crashed page is reloaded; a browser that died is relaunched
// by Browser and the page opened again.
// States: Starting (empty ring, canvas Bgra) until the first frame, then Connected; Error with
// the browser's launch failure while none runs. Load failures and crashes keep the state and show
// as the last error ("the page did not load (NAME)", "the page crashed (KIND); reloading"); a
// later successful load clears it.
// Threads: Start, Stop and Dispose on command threads (serialised); Stop joins the thread and
// detaches from the browser (the last page's Stop closes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/web/browser.h"
#include "core/rational.h"
#include "core/video_source_base.h"
#include "platform/base/thread.h"

namespace brenic::engine::capture::web {

class WebPageSource final : public VideoSourceBase {
 public:
  static constexpr size_t kMaxUrl = 2000;
  // Null when the address can be shown: an absolute http or https address of at most 2000
  // characters ("a web address (http:// or https://)" otherwise), and a browser that can run
  // here (Browser::Validate).
  static std::optional<std::string> Validate(const std::string& url);

  // The canvas size is rounded down to even sides. paced false acknowledges every frame at once
  // (the browser then renders as fast as it can; for measurements).
  WebPageSource(std::string name, std::string url, int32_t canvas_width, int32_t canvas_height, Rational rate,
                std::shared_ptr<Browser> browser, bool paced = true);
  ~WebPageSource() override;

  std::string Kind() const override { return "web"; }
  // Attaches to the browser and starts the thread; nothing while a thread runs. A new start
  // clears the old error and opens a fresh page.
  void Start() override;
  void Stop() override;

 private:
  struct Page;
  void Loop(const std::shared_ptr<Page>& page);

  const std::string url_;
  const VideoFormat format_;
  const std::shared_ptr<Browser> browser_;
  const bool paced_;
  std::mutex life_mu_;            // serialises Start and Stop
  std::shared_ptr<Page> page_;    // guarded by life_mu_
  platform::Thread thread_;       // guarded by life_mu_
  bool attached_ = false;         // guarded by life_mu_
};

}  // namespace brenic::engine::capture::web
