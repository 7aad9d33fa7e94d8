#include "capture/web/web_page_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "capture/web/net_error_name.h"
#include "capture/web/tests/http_server.h"
#include "core/frame_lease.h"
#include "platform/base/tests/eventually.h"
#include "platform/base/unique_fd.h"

namespace brenic::engine::capture::web {
namespace {

using ::brenic::testing::Eventually;
using testing::HttpServer;

struct Rgb {
  int r = -1, g = -1, b = -1;
};

// The centre pixel of the newest frame after seq (updates seq).
std::optional<Rgb> Centre(WebPageSource& source, int64_t* seq = nullptr) {
  auto lease = FrameLease::TryAcquireLatest(source.Ring(), seq ? *seq : 0);
  if (!lease) return std::nullopt;
  const FrameView& v = lease.View();
  if (seq) *seq = v.Seq;
  const uint8_t* p = v.Data + (size_t(v.Format.Height / 2) * v.Format.Width + v.Format.Width / 2) * 4;
  return Rgb{p[2], p[1], p[0]};
}

bool Shows(WebPageSource& source, int r, int g, int b) {
  return Eventually([&] {
    auto c = Centre(source);
    return c && std::abs(c->r - r) <= 4 && std::abs(c->g - g) <= 4 && std::abs(c->b - b) <= 4;
  });
}

// New frames keep coming (at least n more after now).
bool KeepsDelivering(WebPageSource& source, int n = 5) {
  int64_t seq = 0;
  Centre(source, &seq);
  for (int i = 0; i < n; ++i) {
    if (!Eventually([&] { return Centre(source, &seq).has_value(); })) return false;
  }
  return true;
}

// Three minutes: pages opened at once on two loaded cores took over a minute to show their
// load failures (each retry of a page's opening doubles its calls' limits).
::testing::AssertionResult ErrorIs(WebPageSource& source, const std::string& text) {
  if (Eventually([&] { return source.LastError() == text; }, std::chrono::minutes(3))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "last error: " << source.LastError().value_or("(none)");
}

std::string Solid(const char* colour) {
  return std::string("<html><body style='margin:0;background:") + colour + "'></body></html>";
}

// A canvas that changes colour every animation frame.
const std::string kAnimated =
    "<html><body style='margin:0'><canvas id=c width=64 height=64 style='width:100vw;height:100vh'></canvas>"
    "<script>let n=0;const x=document.getElementById('c').getContext('2d');"
    "function f(){n=(n+1)%200;x.fillStyle='rgb('+n+',80,'+(200-n)+')';x.fillRect(0,0,64,64);"
    "requestAnimationFrame(f);}f();</script></body></html>";

std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    if (getpgid(pid) == group) out.push_back(pid);
  }
  closedir(dir);
  return out;
}

std::string Cmdline(pid_t pid) {
  // The process may end while it is read: that reads as an empty command line.
  std::string s;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (char& c : s) c = c == '\0' ? ' ' : c;
  return s;
}

class WebPageSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("BRENIC_BROWSER_NO_SANDBOX", "1", 1); }
  std::unique_ptr<WebPageSource> Make(const std::string& name, const std::string& url, int w = 640, int h = 360) {
    return std::make_unique<WebPageSource>(name, url, w, h, Rational{30, 1}, browser_);
  }
  HttpServer server_;
  std::shared_ptr<Browser> browser_ = Browser::Create();
};

TEST(WebPageValidateTest, AddressesAndBrowser) {
  setenv("BRENIC_BROWSER_NO_SANDBOX", "1", 1);
  const std::string bad = "a web address (http:// or https://)";
  EXPECT_EQ(WebPageSource::Validate("ftp://example.com/x"), bad);
  EXPECT_EQ(WebPageSource::Validate("example.com"), bad);
  EXPECT_EQ(WebPageSource::Validate("https://"), bad);
  EXPECT_EQ(WebPageSource::Validate("https://example.com/" + std::string(1981, 'a')), bad);  // 2001 characters
  EXPECT_EQ(WebPageSource::Validate("HTTPS://example.com/" + std::string(1980, 'a')), std::nullopt);
  EXPECT_EQ(WebPageSource::Validate("http://127.0.0.1:8080/score"), std::nullopt);

  setenv("BRENIC_BROWSER", "/nonexistent", 1);
  EXPECT_EQ(WebPageSource::Validate("https://example.com"),
            "Chromium is not installed (cannot start /nonexistent: No such file or directory)");
  setenv("BRENIC_BROWSER", "no-such-browser-here", 1);
  EXPECT_EQ(Browser::Validate(), "Chromium is not installed (BRENIC_BROWSER names no-such-browser-here, which is not on PATH)");
  unsetenv("BRENIC_BROWSER");
  const std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(Browser::Validate(), "Chromium is not installed (not found (set BRENIC_BROWSER or install chromium))");
  setenv("PATH", path.c_str(), 1);
  if (geteuid() == 0) {
    unsetenv("BRENIC_BROWSER_NO_SANDBOX");
    EXPECT_NE(Browser::Validate()->find("does not run as root"), std::string::npos);
    setenv("BRENIC_BROWSER_NO_SANDBOX", "1", 1);
  }
}

TEST(WebPageValidateTest, NetErrorNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"net::ERR_NAME_NOT_RESOLVED", "HostNameNotResolved"}, {"net::ERR_CONNECTION_REFUSED", "CannotConnect"},
      {"net::ERR_CONNECTION_TIMED_OUT", "Timeout"},          {"net::ERR_TIMED_OUT", "Timeout"},
      {"net::ERR_CONNECTION_RESET", "ConnectionReset"},      {"net::ERR_ADDRESS_UNREACHABLE", "ServerUnreachable"},
      {"net::ERR_CERT_DATE_INVALID", "CertificateExpired"},  {"net::ERR_CERT_AUTHORITY_INVALID", "CertificateIsInvalid"},
      {"net::ERR_CERT_COMMON_NAME_INVALID", "CertificateCommonNameIsIncorrect"},
      {"net::ERR_ABORTED", "OperationCanceled"},              {"net::ERR_TOO_MANY_REDIRECTS", "RedirectFailed"},
      {"net::ERR_UNSAFE_PORT", "Unknown"},                    {"", "Unknown"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(NetErrorName(text), name) << text;
}

TEST_F(WebPageSourceTest, SolidPageFillsAnEvenCanvasAndIsRepublished) {
  server_.Page("/solid", Solid("#3366cc"));
  auto source = Make("page", server_.Url("/solid"), 641, 361);
  const VideoFormat format = source->Format();
  EXPECT_EQ(format.Width, 640);
  EXPECT_EQ(format.Height, 360);
  EXPECT_EQ(format.Pixel, PixelFormat::Bgra);
  EXPECT_EQ(source->Kind(), "web");
  source->Start();
  // The browser needs far longer to come up than this check.
  EXPECT_EQ(source->State(), SourceState::Starting);
  EXPECT_FALSE(FrameLease::TryAcquireLatest(source->Ring(), 0));
  EXPECT_TRUE(Shows(*source, 0x33, 0x66, 0xcc));
  EXPECT_EQ(source->State(), SourceState::Connected);
  EXPECT_EQ(source->LastError(), std::nullopt);
  EXPECT_TRUE(KeepsDelivering(*source));  // a static page sends one frame; the rest is re-published

  // A stuck consumer holds every slot: the re-publishes that find none are dropped, and the page
  // goes on once the slots come back.
  std::vector<FrameLease> held;
  int64_t seq = 0;
  for (int i = 0; i < source->Ring()->ActiveSlots(); ++i) {
    FrameLease lease;
    ASSERT_TRUE(
        Eventually([&] { return static_cast<bool>(lease = FrameLease::TryAcquireLatest(source->Ring(), seq)); }));
    seq = lease.View().Seq;
    held.push_back(std::move(lease));
  }
  const int64_t dropped = source->Stats()->Dropped;
  EXPECT_TRUE(Eventually([&] { return source->Stats()->Dropped > dropped; }));
  held.clear();
  EXPECT_TRUE(KeepsDelivering(*source));
  EXPECT_EQ(source->State(), SourceState::Connected);
  source->Dispose();
}

TEST_F(WebPageSourceTest, LoadFailuresShowWhileTheInputRuns) {
  auto unresolved = Make("dns", "http://nonexistent.invalid/");
  HttpServer closed_server;  // a port that was open and is closed again
  const std::string closed_url = closed_server.Url("/");
  { HttpServer gone; }
  auto refused = Make("refused", "http://127.0.0.1:1/");  // port 1 is refused by the browser itself
  auto missing = Make("missing", server_.Url("/missing"));
  unresolved->Start();
  refused->Start();
  missing->Start();
  EXPECT_TRUE(ErrorIs(*unresolved, "the page did not load (HostNameNotResolved)"));
  EXPECT_TRUE(ErrorIs(*refused, "the page did not load (Unknown)"));  // ERR_UNSAFE_PORT
  EXPECT_TRUE(ErrorIs(*missing, "the page did not load (Unknown)"));  // 404
  EXPECT_NE(unresolved->State(), SourceState::Stopped);
  EXPECT_NE(unresolved->State(), SourceState::Error);
  unresolved->Dispose();
  refused->Dispose();
  missing->Dispose();
}

TEST_F(WebPageSourceTest, ClosedPortCannotConnect) {
  std::string url;
  {
    HttpServer gone;
    url = gone.Url("/");
  }
  auto source = Make("refused", url);
  source->Start();
  EXPECT_TRUE(ErrorIs(*source, "the page did not load (CannotConnect)"));
  source->Dispose();
}

TEST_F(WebPageSourceTest, DialogsAreDismissedAndPopUpsClosed) {
  server_.Page("/alert", kAnimated + "<script>setTimeout(()=>{alert('hello');window.open('/other')},300)</script>");
  auto source = Make("alert", server_.Url("/alert"));
  source->Start();
  ASSERT_TRUE(Eventually([&] { return source->State() == SourceState::Connected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the alert
  std::set<int> seen;
  EXPECT_TRUE(Eventually([&] {
    if (auto c = Centre(*source)) seen.insert(c->r);
    return seen.size() >= 5;
  }));
  std::atomic<bool> stop{false};
  Browser::Reply targets = browser_->Call("Target.getTargets", {}, {}, 10000, stop);
  ASSERT_TRUE(targets.Ok);
  for (const auto& t : targets.Result.at("targetInfos").as_array()) {
    EXPECT_FALSE(t.as_object().contains("openerId") && !t.at("openerId").as_string().empty()) << t;
  }
  source->Dispose();
}

TEST_F(WebPageSourceTest, CrashedAndHungPagesReloadWhileANeighbourKeepsRunning) {
  // Hangs once (busy loop) a second after loading; reloads get the animated page.
  server_.Page("/hang", kAnimated + "<script>setTimeout(()=>{for(;;){}},1000)</script>", kAnimated);
  server_.Page("/neighbour", kAnimated);
  auto hung = Make("hung", server_.Url("/hang"));
  auto neighbour = Make("neighbour", server_.Url("/neighbour"));
  hung->Start();
  neighbour->Start();
  EXPECT_TRUE(ErrorIs(*hung, "the page crashed (RenderProcessUnresponsive); reloading"));
  EXPECT_TRUE(KeepsDelivering(*neighbour));
  // Reloaded; on two loaded cores the browser once stopped answering the page's opening afresh
  // ("Target.createBrowserContext got no answer" for minutes): it is then relaunched after 60 s.
  const auto recovery = std::chrono::minutes(3);
  EXPECT_TRUE(Eventually([&] { return !hung->LastError().has_value(); }, recovery))
      << hung->LastError().value_or("");
  std::set<int> seen;
  EXPECT_TRUE(Eventually([&] {
    if (auto c = Centre(*hung)) seen.insert(c->r);
    return seen.size() >= 5;
  }));
  neighbour->Dispose();

  // A renderer that dies: every renderer of the browser is killed.
  for (pid_t pid : GroupMembers(browser_->Pid())) {
    if (Cmdline(pid).find("--type=renderer") != std::string::npos) kill(pid, SIGKILL);
  }
  EXPECT_TRUE(ErrorIs(*hung, "the page crashed (RenderProcessExited); reloading"));
  EXPECT_TRUE(Eventually([&] { return !hung->LastError().has_value(); }, recovery))
      << hung->LastError().value_or("");
  EXPECT_TRUE(KeepsDelivering(*hung));
  hung->Dispose();
}

// A renderer busy while its page loads (on a loaded machine: a reload starting a renderer) is
// given the load's time: crashing it there crashed every reload again. A reload would show the
// still green page served after the first.
TEST_F(WebPageSourceTest, APageBusyWhileItLoadsIsNotTakenForHung) {
  server_.Page("/slow", "<script>const t=Date.now();while(Date.now()-t<12000){}</script>" + kAnimated,
               "<html><body style='background:#0f0'></body></html>");
  auto source = Make("slow", server_.Url("/slow"));
  source->Start();
  std::set<int> seen;
  EXPECT_TRUE(Eventually([&] {
    if (auto c = Centre(*source)) seen.insert(c->r);
    return seen.size() >= 5;
  }));
  EXPECT_FALSE(source->LastError().has_value()) << *source->LastError();
  source->Dispose();
}

// A browser that starts slowly (a loaded machine: over 15 s seen on two busy cores) is waited for.
// Killed at its first command's limit, it was relaunched into the same slow start again and again.
// A page call that runs past its limit once the browser is up (a renderer starting slowly on loaded
// cores) is the page's to retry with a longer limit, not a fault of the launch.
TEST_F(WebPageSourceTest, ABrowserSlowToStartIsWaitedFor) {
  char dir[] = "/tmp/brenic-slow-browser-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string slow = std::string(dir) + "/chromium";
  std::ofstream(slow) << "#!/bin/sh\n[ \"$1\" = --version ] || sleep 20\nexec chromium \"$@\"\n";
  ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
  setenv("BRENIC_BROWSER", slow.c_str(), 1);
  server_.Page("/late", kAnimated);
  auto source = Make("late", server_.Url("/late"));
  source->Start();
  std::optional<std::string> error;
  std::set<int> seen;
  const auto retried_call = [](const std::string& e) {
    const std::string head = "web page: ", tail = " got no answer";
    return e.starts_with(head) && e.ends_with(tail);
  };
  EXPECT_TRUE(Eventually([&] {
    if (auto e = browser_->LaunchError()) error = e;
    if (auto e = source->LastError(); e && !retried_call(*e)) error = e;
    if (auto c = Centre(*source)) seen.insert(c->r);
    return seen.size() >= 5;
  }));
  EXPECT_FALSE(error.has_value()) << *error;
  EXPECT_EQ(browser_->Generation(), 1u);
  source->Dispose();
  unsetenv("BRENIC_BROWSER");
  std::filesystem::remove_all(dir);
}

// A page that hangs while it navigates away to a server that never answers: Chromium refuses to
// crash a page with a navigation pending, so the watchdog closes the page and opens it afresh.
TEST_F(WebPageSourceTest, AHungPageThatCannotBeCrashedIsOpenedAfresh) {
  // Takes connections into its backlog and never answers them.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.Get(), 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string away = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  server_.Page("/away", kAnimated + "<script>setTimeout(()=>{location.href='" + away +
                            "';setTimeout(()=>{for(;;){}},300)},700)</script>",
               kAnimated);
  auto source = Make("away", server_.Url("/away"));
  source->Start();
  EXPECT_TRUE(ErrorIs(*source, "the page crashed (RenderProcessUnresponsive); reloading"));
  EXPECT_TRUE(Eventually([&] { return !source->LastError().has_value(); }));
  std::set<int> seen;
  EXPECT_TRUE(Eventually([&] {
    if (auto c = Centre(*source)) seen.insert(c->r);
    return seen.size() >= 5;
  }));
  source->Dispose();
}

// On a loaded machine a new renderer may start slower than a call's limit, and each retry of the
// open starts another: here every renderer is held stopped for 12 s after it appears.
TEST_F(WebPageSourceTest, APageOpensWhenEveryRendererStartsSlowerThanACall) {
  server_.Page("/late", kAnimated);
  std::atomic<bool> done{false};
  std::thread holder([&] {
    std::set<pid_t> seen;
    std::map<pid_t, std::chrono::steady_clock::time_point> held;
    while (!done.load()) {
      const auto now = std::chrono::steady_clock::now();
      const pid_t browser = browser_->Pid();
      for (pid_t pid : browser > 0 ? GroupMembers(browser) : std::vector<pid_t>{}) {
        if (seen.count(pid) || Cmdline(pid).find("--type=renderer") == std::string::npos) continue;
        seen.insert(pid);
        kill(pid, SIGSTOP);
        held[pid] = now + std::chrono::seconds(12);
      }
      for (auto it = held.begin(); it != held.end();) {
        it = now >= it->second ? (kill(it->first, SIGCONT), held.erase(it)) : std::next(it);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& [pid, until] : held) kill(pid, SIGCONT);
  });
  auto source = Make("late", server_.Url("/late"));
  source->Start();
  EXPECT_TRUE(Eventually([&] { return source->State() == SourceState::Connected; }, std::chrono::minutes(3)))
      << source->LastError().value_or("(no error)");
  done = true;
  holder.join();
  EXPECT_TRUE(KeepsDelivering(*source));
  source->Dispose();
}

// The browser process itself stops answering (its renderers run on): killed as a whole and
// launched again once a command to it went unanswered for 60 s; the page opens itself again.
TEST_F(WebPageSourceTest, AHungBrowserIsKilledAndLaunchedAgain) {
  server_.Page("/anim", kAnimated);
  auto source = Make("page", server_.Url("/anim"));
  source->Start();
  ASSERT_TRUE(Eventually([&] { return source->State() == SourceState::Connected; }));
  const pid_t first = browser_->Pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(browser_->Generation(), 1u);
  kill(first, SIGSTOP);
  const auto asked = browser_->Post("Browser.getVersion", {});
  EXPECT_TRUE(Eventually([&] { return browser_->Running() && browser_->Pid() != first; }, std::chrono::minutes(3)));
  EXPECT_TRUE(asked->Done());
  EXPECT_EQ(asked->Take().Error, Browser::kExited);
  EXPECT_EQ(browser_->Generation(), 2u);
  EXPECT_TRUE(Eventually([&] { return GroupMembers(first).empty(); }));
  EXPECT_TRUE(Eventually([&] { return !source->LastError().has_value(); })) << source->LastError().value_or("");
  EXPECT_TRUE(KeepsDelivering(*source));
  source->Dispose();
}

TEST_F(WebPageSourceTest, KilledBrowserIsRelaunchedAndTheLastStopLeavesNothing) {
  server_.Page("/anim", kAnimated);
  auto source = Make("page", server_.Url("/anim"));
  source->Start();
  ASSERT_TRUE(Eventually([&] { return source->State() == SourceState::Connected; }));
  const pid_t first = browser_->Pid();
  const std::string first_profile = browser_->Profile();
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  EXPECT_TRUE(ErrorIs(*source, "the page crashed (BrowserProcessExited); reloading"));
  EXPECT_TRUE(Eventually([&] { return browser_->Running() && browser_->Pid() != first; }));
  EXPECT_TRUE(Eventually([&] { return GroupMembers(first).empty(); }));  // killed ones are reaped by init
  struct stat st;
  EXPECT_NE(stat(first_profile.c_str(), &st), 0);
  EXPECT_TRUE(Eventually([&] { return !source->LastError().has_value(); }));
  EXPECT_TRUE(KeepsDelivering(*source));

  const pid_t second = browser_->Pid();
  const std::string profile = browser_->Profile();
  source->Stop();
  EXPECT_EQ(source->State(), SourceState::Stopped);
  EXPECT_TRUE(Eventually([&] { return GroupMembers(second).empty(); }));
  EXPECT_NE(stat(profile.c_str(), &st), 0);
  EXPECT_EQ(browser_->Pid(), 0);
  source->Dispose();
}

}  // namespace
}  // namespace brenic::engine::capture::web
