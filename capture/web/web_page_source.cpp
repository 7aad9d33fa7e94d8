#include "capture/web/web_page_source.h"

#include <algorithm>
#include <boost/json/string.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <vector>

#include "capture/screen/fit_publisher.h"
#include "capture/web/net_error_name.h"
#include "capture/wic_jpeg.h"
#include "core/mono_clock.h"
#include "platform/base/url.h"
#include "platform/crypto/crypto.h"

namespace brenic::engine::capture::web {

namespace json = boost::json;

namespace {

// A call's limit while a page opens, doubled after each failed open up to eight times the first:
// opening starts a renderer, which a loaded machine may not manage within the first limit, and each
// retry starts over, so with a fixed limit the page never opened.
constexpr int kCallMs = 10000;
constexpr int kMaxCallDoublings = 3;
constexpr double kPollMs = 50;
constexpr double kPingEveryMs = 1000;
// How long a renderer may take to answer before it counts as hung: once its page has loaded, and
// while a page (re)loads, which on a loaded machine includes starting a renderer process. A limit
// shorter than a reload there crashed every reload again, and the page never came back.
constexpr double kPingAnswerMs = 10000;
constexpr double kLoadAnswerMs = 30000;
constexpr double kRetryMs = 2000;
constexpr int kMaxFrameSide = 16384;
constexpr const char* kNotAWebAddress = "a web address (http:// or https://)";

class PageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string StringAt(const json::value& v, std::string_view key) {
  const json::value* field = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return field && field->is_string() ? std::string(field->get_string()) : std::string();
}

std::string Crashed(const char* kind) { return std::string("the page crashed (") + kind + "); reloading"; }

}  // namespace

struct WebPageSource::Page {
  struct Event {
    std::string method;
    json::object params;
  };
  struct Frame {
    std::string data;  // base64 JPEG
    int64_t ack = 0;   // the frame's screencast number, acknowledged to get the next one
  };

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;        // guarded by mu
  std::optional<Frame> frame;      // guarded by mu; the newest, not yet taken
  std::vector<int64_t> acks;       // guarded by mu; frames replaced before they were taken
  bool lost = false;               // guarded by mu; the browser went away

  void Wake() { cv.notify_all(); }
};

std::optional<std::string> WebPageSource::Validate(const std::string& url) {
  const std::optional<platform::UrlParts> parts = platform::ParseAbsoluteUrl(url);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https") || url.size() > kMaxUrl) {
    return std::string(kNotAWebAddress);
  }
  return Browser::Validate();
}

WebPageSource::WebPageSource(std::string name, std::string url, int32_t canvas_width, int32_t canvas_height,
                             Rational rate, std::shared_ptr<Browser> browser, bool paced)
    : VideoSourceBase(std::move(name), 4),
      url_(std::move(url)),
      format_(screen::FitPublisher::CanvasFormat(canvas_width, canvas_height, rate)),
      browser_(std::move(browser)),
      paced_(paced) {
  ChangeFormat(format_);
}

WebPageSource::~WebPageSource() { Stop(); }

void WebPageSource::Start() {
  std::lock_guard lock(life_mu_);
  if (thread_.Running()) return;
  ClearLastError();
  SetState(SourceState::Starting);
  page_ = std::make_shared<Page>();
  if (!attached_) {
    browser_->Attach();
    attached_ = true;
  }
  thread_ = platform::Thread("web-" + Name(), [this, page = page_] { Loop(page); });
}

void WebPageSource::Stop() {
  std::lock_guard lock(life_mu_);
  if (page_) {
    page_->stop = true;
    page_->Wake();
    // Every wait of the thread is a 50 ms step that ends on stop.
    thread_.Join(std::chrono::hours(1));
    thread_ = platform::Thread();
    page_.reset();
  }
  if (attached_) {
    browser_->Detach();
    attached_ = false;
  }
  SetState(SourceState::Stopped);
}

void WebPageSource::Loop(const std::shared_ptr<Page>& shared_page) {
  Page& page = *shared_page;
  Browser& browser = *browser_;
  const auto ring = Ring();
  screen::FitPublisher publisher(format_);
  WicJpeg jpeg;
  std::vector<uint8_t> jpeg_bytes, pixels;
  const int64_t period = MonoClock::FromMs(format_.Fps.Num > 0 && format_.Fps.Den > 0 ? format_.Fps.PeriodMs() : 1000.0 / 30);

  // The open page; empty session = none.
  std::string context, target, session;
  uint64_t generation = 0;
  bool screencast = false, load_failed = false, crash_requested = false, loading = false;
  std::shared_ptr<Browser::Pending> navigation, ping;
  int64_t ping_sent = 0, next_ping = 0, retry_at = 0, last_frame = 0, ack_at = 0;
  std::optional<int64_t> ack;
  int failed_opens = 0;

  auto note = [&](std::string text) { SetState(State(), std::move(text)); };
  // tell: the browser still runs and is asked to close the page; else it is only forgotten.
  auto close_page = [&](bool tell = true) {
    if (!session.empty()) browser.Unsubscribe(session);
    if (!tell) target.clear(), context.clear();
    if (!target.empty()) {
      json::object p;
      p["targetId"] = target;
      browser.Send("Target.closeTarget", std::move(p));
    }
    if (!context.empty()) {
      json::object p;
      p["browserContextId"] = context;
      browser.Send("Target.disposeBrowserContext", std::move(p));
    }
    context.clear();
    target.clear();
    session.clear();
    navigation.reset();
    if (ping) browser.Forget(ping);
    ping.reset();
    ack.reset();
    screencast = false;
  };
  auto call = [&](const char* method, json::object params, const std::string& on) {
    const int limit_ms = kCallMs << std::min(failed_opens, kMaxCallDoublings);
    Browser::Reply reply = browser.Call(method, std::move(params), on, limit_ms, page.stop);
    if (!reply.Ok) throw PageError(std::string(method) + ": " + reply.Error);
    return reply.Result;
  };
  auto open_page = [&] {
    json::object create_context;
    create_context["disposeOnDetach"] = true;
    context = StringAt(call("Target.createBrowserContext", std::move(create_context), {}), "browserContextId");
    json::object create;
    create["url"] = "about:blank";
    create["browserContextId"] = context;
    target = StringAt(call("Target.createTarget", std::move(create), {}), "targetId");
    json::object attach;
    attach["targetId"] = target;
    attach["flatten"] = true;
    const std::string id = StringAt(call("Target.attachToTarget", std::move(attach), {}), "sessionId");
    browser.Subscribe(
        id,
        // The handlers run on the browser's thread, maybe just after this page was dropped: they
        // co-own it.
        [shared_page](const std::string& method, const json::object& params) {
          Page& page = *shared_page;
          if (method == "Page.screencastFrame") {
            const json::value* data = params.if_contains("data");
            const json::value* number = params.if_contains("sessionId");
            if (!data || !data->is_string() || !number || !number->is_int64()) return;
            Page::Frame frame{std::string(data->get_string()), number->get_int64()};
            std::lock_guard lock(page.mu);
            if (page.frame) page.acks.push_back(page.frame->ack);
            page.frame = std::move(frame);
          } else if (method == "Page.loadEventFired" || method == "Inspector.targetCrashed" ||
                     method == "Page.javascriptDialogOpening" ||
                     (method == "Network.responseReceived" && StringAt(params, "type") == "Document")) {
            std::lock_guard lock(page.mu);
            page.events.push_back({method, params});
          } else {
            return;
          }
          page.Wake();
        },
        [shared_page] {
          {
            std::lock_guard lock(shared_page->mu);
            shared_page->lost = true;
          }
          shared_page->Wake();
        });
    session = id;
    json::object downloads;
    downloads["behavior"] = "deny";
    downloads["browserContextId"] = context;
    browser.Send("Browser.setDownloadBehavior", std::move(downloads));
    call("Page.enable", {}, session);
    call("Network.enable", {}, session);
    json::object metrics;
    metrics["width"] = format_.Width;
    metrics["height"] = format_.Height;
    metrics["deviceScaleFactor"] = 1;
    metrics["mobile"] = false;
    call("Emulation.setDeviceMetricsOverride", std::move(metrics), session);
    json::object navigate;
    navigate["url"] = url_;
    // Answered once the navigation commits or fails, which a slow server may delay: not waited for.
    navigation = browser.Post("Page.navigate", std::move(navigate), session);
    load_failed = false;
    loading = true;
  };
  auto start_screencast = [&] {
    json::object p;
    p["format"] = "jpeg";
    p["quality"] = 90;
    p["maxWidth"] = format_.Width;
    p["maxHeight"] = format_.Height;
    p["everyNthFrame"] = 1;
    browser.Send("Page.startScreencast", std::move(p), session);
    screencast = true;
  };

  while (!page.stop.load()) {
    int64_t now = MonoClock::Now();
    if (!browser.Running()) {
      if (!session.empty()) {
        note(Crashed("BrowserProcessExited"));
        close_page(false);
      }
      if (const std::optional<std::string> error = browser.LaunchError()) {
        if (State() != SourceState::Error || LastError() != error) SetState(SourceState::Error, *error);
      }
      browser.WaitRunning(static_cast<int>(kPollMs), page.stop);
      continue;
    }
    if (session.empty() || browser.Generation() != generation) {
      if (now < retry_at) {
        std::unique_lock lock(page.mu);
        page.cv.wait_for(lock, std::chrono::milliseconds(static_cast<int>(kPollMs)));
        continue;
      }
      close_page();
      generation = browser.Generation();
      {
        std::lock_guard lock(page.mu);
        page.events.clear();
        page.frame.reset();
        page.acks.clear();
        page.lost = false;
      }
      try {
        open_page();
      } catch (const std::exception& e) {
        if (page.stop.load()) break;
        note(std::string("web page: ") + e.what());
        close_page();
        ++failed_opens;
        retry_at = now + MonoClock::FromMs(kRetryMs);
        continue;
      }
      failed_opens = 0;
      if (State() == SourceState::Error) {
        SetState(publisher.HasPicture() ? SourceState::Connected : SourceState::Starting);
      }
      next_ping = now + MonoClock::FromMs(kPingEveryMs);
    }

    std::deque<Page::Event> events;
    std::optional<Page::Frame> frame;
    std::vector<int64_t> acks;
    bool lost = false;
    {
      std::lock_guard lock(page.mu);
      events.swap(page.events);
      frame.swap(page.frame);
      acks.swap(page.acks);
      lost = std::exchange(page.lost, false);
    }
    if (lost) {
      note(Crashed("BrowserProcessExited"));
      close_page(false);
      continue;
    }
    for (const int64_t number : acks) {
      json::object p;
      p["sessionId"] = number;
      browser.Send("Page.screencastFrameAck", std::move(p), session);
    }
    if (navigation && navigation->Done()) {
      const Browser::Reply reply = navigation->Take();
      navigation.reset();
      const std::string error = reply.Ok ? StringAt(reply.Result, "errorText") : reply.Error;
      if (!error.empty()) {
        load_failed = true;
        loading = false;
        note("the page did not load (" + NetErrorName(error) + ")");
      }
    }
    for (Page::Event& event : events) {
      if (event.method == "Page.loadEventFired") {
        loading = false;
        if (!load_failed && !navigation) ClearLastError();
        if (!screencast) start_screencast();
      } else if (event.method == "Inspector.targetCrashed") {
        note(Crashed(crash_requested ? "RenderProcessUnresponsive" : "RenderProcessExited"));
        crash_requested = false;
        if (ping) browser.Forget(ping);
        ping.reset();
        next_ping = now + MonoClock::FromMs(kPingEveryMs);
        ack.reset();
        screencast = false;
        load_failed = false;
        loading = true;
        browser.Send("Page.reload", {}, session);
      } else if (event.method == "Page.javascriptDialogOpening") {
        // An unanswered dialog stops the page; nobody can see it here.
        json::object p;
        p["accept"] = StringAt(event.params, "type") == "beforeunload";
        browser.Send("Page.handleJavaScriptDialog", std::move(p), session);
      } else if (event.method == "Network.responseReceived") {
        const json::value* response = event.params.if_contains("response");
        const json::value* status = response && response->is_object() ? response->get_object().if_contains("status")
                                                                       : nullptr;
        const double code = status && status->is_number() ? status->to_number<double>() : 0;
        // The main frame's id is the page target's id.
        if (StringAt(event.params, "frameId") == target && code >= 400) {
          load_failed = true;
          note("the page did not load (Unknown)");
        }
      }
    }

    bool published = false;
    if (frame) {
      try {
        if (!platform::Base64Decode(frame->data, jpeg_bytes)) throw std::runtime_error("bad frame data");
        const auto [w, h] = jpeg.DecodeBgra(jpeg_bytes, pixels, kMaxFrameSide, kMaxFrameSide);
        publisher.Fit(pixels.data(), w, h, w * 4);
        // Connected before the picture is in the ring: whoever sees a picture sees the state too.
        if (State() == SourceState::Starting) SetState(SourceState::Connected);
        now = MonoClock::Now();
        if (publisher.Publish(*ring, now)) {
          NoteArrival(now, format_.Fps);
          published = true;
        }
      } catch (const std::exception& e) {
        note(std::string("web page: ") + e.what());
      }
      if (ack) {  // a frame arrived before the previous was acknowledged: answer that one too
        json::object p;
        p["sessionId"] = *ack;
        browser.Send("Page.screencastFrameAck", std::move(p), session);
      }
      ack = frame->ack;
      ack_at = paced_ ? std::max(now, last_frame + period) : now;
      last_frame = now;
    }
    if (ack && now >= ack_at) {
      json::object p;
      p["sessionId"] = *ack;
      browser.Send("Page.screencastFrameAck", std::move(p), session);
      ack.reset();
    }
    if (!published && publisher.RepublishDue(now)) {
      if (publisher.Republish(*ring, now)) NoteArrival(now, format_.Fps);
    }

    // Watchdog: a page whose renderer does not answer in time is crashed and reloaded.
    if (ping && ping->Done()) {
      ping.reset();
      next_ping = ping_sent + MonoClock::FromMs(kPingEveryMs);
    } else if (ping && now - ping_sent > MonoClock::FromMs(loading ? kLoadAnswerMs : kPingAnswerMs)) {
      browser.Forget(ping);
      ping.reset();
      if (crash_requested) {
        // The crash asked for last time never came (Chromium refuses one while a navigation is
        // pending): the page is closed and opened afresh instead, or it would stay hung for ever.
        crash_requested = false;
        close_page();
        continue;
      }
      crash_requested = true;
      note(Crashed("RenderProcessUnresponsive"));
      browser.Send("Page.crash", {}, session);
      next_ping = now + MonoClock::FromMs(kPingAnswerMs);
    }
    if (!ping && now >= next_ping) {
      json::object p;
      p["expression"] = "1";
      ping = browser.Post("Runtime.evaluate", std::move(p), session);
      ping_sent = now;
    }

    int64_t wake = now + MonoClock::FromMs(kPollMs);
    if (ack) wake = std::min(wake, ack_at);
    if (publisher.HasPicture()) wake = std::min(wake, publisher.RepublishAt());
    const int64_t wait_ns = std::max<int64_t>(0, wake - MonoClock::Now());
    std::unique_lock lock(page.mu);
    page.cv.wait_for(lock, std::chrono::nanoseconds(wait_ns), [&] {
      return page.stop.load() || !page.events.empty() || page.frame.has_value() || page.lost;
    });
  }
  close_page();
}

}  // namespace brenic::engine::capture::web
