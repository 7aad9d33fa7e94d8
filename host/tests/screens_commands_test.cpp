// The output-window commands against a recording fake target: argument failures with their exact
// codes and messages and no change, the four-window and one-per-display rules, the multiview
// tiles, closing by id and all, the prune of a window the user closed, and the section.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/commands/screens_commands.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;

class FakeScreens final : public ScreensTarget {
 public:
  // Two side-by-side displays of 960 by 1080 with index 0 as the primary, so a window opened on
  // display 1 reports "RIGHT", full screen and width 960.
  std::vector<DisplayInfo> displays{{0, "LEFT", 0, 0, 960, 1080, true}, {1, "RIGHT", 960, 0, 960, 1080, false}};
  // Lets a test make the display lookup fail and so check the "display_error" answer, which
  // carries the thrown text as its message.
  std::string displays_error;  // not empty: Displays throws it
  std::string open_error;      // not empty: OpenScreen throws it
  Strings inputs{"Camera 1", "Camera 2", "Stinger", "Media 1"};
  // Index into inputs that the multiview must skip: with 2, "Stinger" is left out and the tiles
  // keep the indices 0, 1 and 3 of the rest.
  int32_t stinger = 2;
  // When false, Post refuses every task, which makes the commands remove closed windows at once
  // instead of queuing a prune.
  bool executor_running = true;

  // What the commands did.
  Strings changes;  // every mutating call, in order
  std::vector<Strings> raised;
  std::vector<render::MultiviewInput> tiles;
  std::string language;
  std::string title;
  // Tasks accepted by Post wait here until RunPosted, so a test can look at the state between a
  // close and the removal it queued.
  std::deque<std::function<void()>> posted;

  std::vector<DisplayInfo> Displays() override {
    if (!displays_error.empty()) throw std::runtime_error(displays_error);
    return displays;
  }
  std::vector<ScreenInfo> Screens() override {
    std::lock_guard lock(mu_);
    return screens_;
  }
  // Only sets the flag and leaves the window in screens_ until RemoveScreen, so the recorded
  // "mark" and "remove" entries show a close apart from a removal.
  void MarkClosed(int32_t id) override {
    std::lock_guard lock(mu_);
    changes.push_back("mark " + std::to_string(id));
    for (auto& s : screens_)
      if (s.Id == id) s.Closed = true;
  }
  void RemoveScreen(int32_t id) override {
    std::lock_guard lock(mu_);
    changes.push_back("remove " + std::to_string(id));
    std::erase_if(screens_, [&](const ScreenInfo& s) { return s.Id == id; });
  }
  // The title is recorded before the open_error check, so a failing open still shows which title
  // was asked for. Ids start at 1 and are never reused, which is why the fifth window in a test is
  // "open 5" even after one was removed. Without a display the window is 960 by 540; with one it
  // takes the display's size.
  ScreenInfo OpenScreen(ScreenKind kind, std::optional<DisplayInfo> display, const std::string& window_title,
                        std::function<void()> closed) override {
    std::lock_guard lock(mu_);
    title = window_title;
    if (!open_error.empty()) throw std::runtime_error(open_error);
    ScreenInfo s;
    s.Id = next_id_++;
    s.Kind = kind;
    s.Display = std::move(display);
    s.Width = s.Display ? s.Display->Width : 960;
    s.Height = s.Display ? s.Display->Height : 540;
    changes.push_back("open " + std::to_string(s.Id));
    screens_.push_back(s);
    // Stored by id so UserCloses can later call the handler the commands passed for this window.
    closed_[s.Id] = std::move(closed);
    return s;
  }
  Strings InputNames() override { return inputs; }
  int32_t StingerInput() override { return stinger; }
  void SetMultiviewInputs(std::vector<render::MultiviewInput> list, const std::string& lang) override {
    changes.push_back("tiles");
    tiles = std::move(list);
    language = lang;
  }
  // Only queues the task; nothing runs inside Post, which mimics an executor that runs work later
  // on its own thread.
  bool Post(std::function<void()> task) override {
    if (!executor_running) return false;
    posted.push_back(std::move(task));
    return true;
  }
  void Raise(const Strings& keys) override { raised.push_back(keys); }

  // The user closes a window: the flag, then the handler on the window's thread.
  void UserCloses(int32_t id) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      for (auto& s : screens_)
        if (s.Id == id) s.Closed = true;
      handler = closed_[id];
    }
    handler();
  }
  // Runs in the order the tasks were posted; a task that posts another is run too, because the
  // loop checks the queue again after each one.
  void RunPosted() {
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }
  // Fills the counters that the section reports as "presented" and "error" for one window; an
  // unknown id changes nothing.
  void SetCounters(int32_t id, int64_t presented, const std::string& error) {
    std::lock_guard lock(mu_);
    for (auto& s : screens_)
      if (s.Id == id) {
        s.Presented = presented;
        s.Error = error;
      }
  }

 private:
  std::mutex mu_;
  std::vector<ScreenInfo> screens_;
  std::map<int32_t, std::function<void()>> closed_;
  int32_t next_id_ = 1;
};

// fake is declared before commands, so it is initialised first and takes f.get() before f is moved
// into commands; a test keeps a raw pointer to inspect the fake that commands now holds.
struct ScreensFixture {
  FakeScreens* fake;
  ScreensCommands commands;
  ScreensFixture() : ScreensFixture(std::make_unique<FakeScreens>()) {}
  explicit ScreensFixture(std::unique_ptr<FakeScreens> f) : fake(f.get()), commands(std::move(f)) {}

  // An empty data string sends no argument at all (nullptr), which is how cases such as
  // screenClose with "" reach the missing-argument path.
  control::ApiResult Run(const std::string& type, const std::string& data = "") {
    if (data.empty()) return commands.Handle(type, nullptr);
    const json::value v = json::parse(data);
    return commands.Handle(type, &v);
  }
  // Opens one window and returns its JSON object; a failure is reported with its code and message
  // and an empty object comes back instead.
  json::object Open(const std::string& data = "{}") {
    auto r = Run("screenOpen", data);
    EXPECT_TRUE(r.Ok) << data << ": " << r.Code.value_or("") << " " << r.Message.value_or("");
    return r.Ok ? r.Data->as_object() : json::object();
  }
};

// Each case runs on a fresh fixture and must leave no mutating call and no raised key. The kind
// check is case-sensitive and an empty kind is refused; a display index that is negative, past the
// two displays or 1e400 is not found. For screenClose, "all" counts only as the boolean true and
// "id" only as a number.
TEST(ScreensCommandsTest, ArgumentFailuresChangeNothing) {
  struct Case {
    std::string type, data, code, message;
  };
  const Case cases[] = {
      {"screenOpen", R"({"kind":"Program"})", "bad_request", "kind: multiview | program | preview"},
      {"screenOpen", R"({"kind":""})", "bad_request", "kind: multiview | program | preview"},
      {"screenOpen", R"({"kind":"program","display":7})", "display_not_found", "no such screen"},
      {"screenOpen", R"({"kind":"program","display":-1})", "display_not_found", "no such screen"},
      {"screenOpen", R"({"kind":"program","display":1e400})", "display_not_found", "no such screen"},
      {"screenClose", "", "bad_request", "id or all"},
      {"screenClose", R"({"all":false})", "bad_request", "id or all"},
      {"screenClose", R"({"all":"true"})", "bad_request", "id or all"},
      {"screenClose", R"({"id":"1"})", "bad_request", "id or all"},
  };
  for (const auto& c : cases) {
    ScreensFixture f;
    const auto r = f.Run(c.type, c.data);
    EXPECT_FALSE(r.Ok) << c.data;
    EXPECT_EQ(r.Code.value_or(""), c.code) << c.data;
    EXPECT_EQ(r.Message.value_or("<none>"), c.message) << c.data;
    EXPECT_TRUE(f.fake->changes.empty()) << c.data;
    EXPECT_TRUE(f.fake->raised.empty()) << c.data;
  }
}

// An unknown id answers screen_not_found with no message at all, while closing all when nothing is
// open still succeeds and reports zero.
TEST(ScreensCommandsTest, UnknownIdIsNotFoundWithoutMessageAndAllOfNoneIsZero) {
  ScreensFixture f;
  f.Open(R"({"kind":"program"})");
  const auto missing = f.Run("screenClose", R"({"id":99})");
  EXPECT_FALSE(missing.Ok);
  EXPECT_EQ(missing.Code.value_or(""), "screen_not_found");
  EXPECT_FALSE(missing.Message.has_value());

  ScreensFixture empty;
  const auto none = empty.Run("screenClose", R"({"all":true})");
  ASSERT_TRUE(none.Ok);
  EXPECT_EQ(json::serialize(*none.Data), R"({"closed":0})");
}

// With no display the window reports null display fields, fullScreen false and the fake's 960 by
// 540 size; each successful open raises "screens" once. The titles differ only in the kind's
// capitalised name.
TEST(ScreensCommandsTest, WindowOpensWithTitleAndItsDocument) {
  ScreensFixture f;
  const auto screen = f.Open(R"({"kind":"program"})");
  EXPECT_EQ(json::serialize(screen),
            R"({"id":1,"kind":"program","display":null,"displayName":null,"fullScreen":false,"w":960,"h":540,)"
            R"("presented":0,"skipped":0,"error":null})");
  EXPECT_EQ(f.fake->title, "Brenic Live \xE2\x80\x94 Program");
  EXPECT_EQ(f.fake->raised, (std::vector<Strings>{{"screens"}}));
  f.Open(R"({"kind":"preview"})");
  EXPECT_EQ(f.fake->title, "Brenic Live \xE2\x80\x94 Preview");
  // A kind that is no string counts as absent: the multiview.
  EXPECT_EQ(f.Open(R"({"kind":5})").at("kind"), "multiview");
  EXPECT_EQ(f.fake->title, "Brenic Live \xE2\x80\x94 Multiview");

  // The counters set on window 1 show in the first entry of the section, so the section lists
  // windows in the order they were opened.
  f.fake->SetCounters(1, 42, "swap failed");
  const auto section = f.commands.Section("screens");
  ASSERT_TRUE(section);
  ASSERT_EQ(section->as_array().size(), 3u);
  EXPECT_EQ(section->as_array()[0].at("presented"), 42);
  EXPECT_EQ(section->as_array()[0].at("error"), "swap failed");
  // The section answers only for "screens"; any other name gives an empty result.
  EXPECT_FALSE(f.commands.Section("vcam"));
}

// With four windows open the fifth is refused before any call reaches the target, so changes stays
// empty.
TEST(ScreensCommandsTest, AtMostFourUntilTheUserClosesOne) {
  ScreensFixture f;
  for (int i = 0; i < 4; ++i) f.Open(R"({"kind":"program"})");
  f.fake->changes.clear();
  const auto fifth = f.Run("screenOpen", R"({"kind":"program"})");
  EXPECT_FALSE(fifth.Ok);
  EXPECT_EQ(fifth.Code.value_or(""), "too_many_screens");
  EXPECT_EQ(fifth.Message.value_or(""), "at most 4 screens");
  EXPECT_TRUE(f.fake->changes.empty());

  // The window's thread only posts; the executor prunes and announces.
  f.fake->raised.clear();
  f.fake->UserCloses(2);
  EXPECT_TRUE(f.fake->changes.empty());
  EXPECT_EQ(f.commands.ScreensJson().size(), 3u);  // closed windows leave the section at once
  f.fake->RunPosted();
  EXPECT_EQ(f.fake->changes, (Strings{"remove 2"}));
  EXPECT_EQ(f.fake->raised, (std::vector<Strings>{{"screens"}}));
  // After the prune only three windows remain, so a new open fits under the limit again.
  EXPECT_TRUE(f.Run("screenOpen", R"({"kind":"program"})").Ok);
}

// The open first removes windows already flagged closed, inline and without RunPosted, and only
// then counts: "remove 3" comes before "open 5", so the queued prune is not needed for the fifth
// window to fit.
TEST(ScreensCommandsTest, AClosedWindowNotYetRemovedIsPrunedBeforeTheCount) {
  ScreensFixture f;
  for (int i = 0; i < 4; ++i) f.Open(R"({"kind":"program"})");
  f.fake->UserCloses(3);  // its posted prune has not run yet
  f.fake->changes.clear();
  EXPECT_TRUE(f.Run("screenOpen", R"({"kind":"program"})").Ok);
  EXPECT_EQ(f.fake->changes, (Strings{"remove 3", "open 5"}));
}

// Opening on display 1 flags and removes the window already there (id 1) before opening the new
// one. The index 1.9 selects display 1, and a window on a display is full screen with that
// display's width. Only windows 2 and 3 remain, in opening order.
TEST(ScreensCommandsTest, OneWindowPerDisplay) {
  ScreensFixture f;
  f.Open(R"({"kind":"multiview","display":1})");
  f.Open(R"({"kind":"preview","display":0})");
  f.fake->changes.clear();
  const auto screen = f.Open(R"({"kind":"program","display":1.9})");
  EXPECT_EQ(f.fake->changes, (Strings{"mark 1", "remove 1", "open 3"}));
  EXPECT_EQ(screen.at("display"), 1);
  EXPECT_EQ(screen.at("displayName"), "RIGHT");
  EXPECT_EQ(screen.at("fullScreen"), true);
  EXPECT_EQ(screen.at("w"), 960);
  const auto ids = f.commands.ScreensJson();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].at("id"), 2);
  EXPECT_EQ(ids[1].at("id"), 3);
}

// Each tile carries its input's index in InputNames, so leaving out the stinger at index 2 leaves
// a gap. With no "lang" the language is "ar"; "lang" replaces it. Only multiview windows set
// tiles.
TEST(ScreensCommandsTest, MultiviewTilesLeaveOutTheStinger) {
  ScreensFixture f;
  f.Open(R"({"kind":"multiview"})");
  EXPECT_EQ(f.fake->tiles,
            (std::vector<render::MultiviewInput>{{0, "Camera 1"}, {1, "Camera 2"}, {3, "Media 1"}}));
  EXPECT_EQ(f.fake->language, "ar");
  f.Open(R"({"kind":"multiview","lang":"en"})");
  EXPECT_EQ(f.fake->language, "en");
  f.fake->changes.clear();
  f.Open(R"({"kind":"program"})");
  EXPECT_EQ(f.fake->changes, (Strings{"open 3"}));  // no tiles for other kinds
}

// A failing open answers screen_error with the target's text; when no window was replaced nothing
// is raised.
TEST(ScreensCommandsTest, FailedOpenIsScreenErrorAndAnnouncesAReplacedWindow) {
  ScreensFixture f;
  f.Open(R"({"kind":"program","display":0})");
  f.fake->raised.clear();
  f.fake->open_error = "screen window failed: no X display";
  const auto plain = f.Run("screenOpen", R"({"kind":"program"})");
  EXPECT_EQ(plain.Code.value_or(""), "screen_error");
  EXPECT_EQ(plain.Message.value_or(""), "screen window failed: no X display");
  EXPECT_TRUE(f.fake->raised.empty());
  // The display's window is gone whatever happens to the new one.
  const auto replacing = f.Run("screenOpen", R"({"kind":"program","display":0})");
  EXPECT_EQ(replacing.Code.value_or(""), "screen_error");
  EXPECT_TRUE(f.commands.ScreensJson().empty());
  EXPECT_EQ(f.fake->raised, (std::vector<Strings>{{"screens"}}));
}

// The display list maps each DisplayInfo to index, name, position, size and primary, in the
// target's order.
TEST(ScreensCommandsTest, DisplayListAndItsFailure) {
  ScreensFixture f;
  const auto r = f.Run("displays");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(json::serialize(*r.Data),
            R"({"displays":[{"index":0,"name":"LEFT","x":0,"y":0,"w":960,"h":1080,"primary":true},)"
            R"({"index":1,"name":"RIGHT","x":960,"y":0,"w":960,"h":1080,"primary":false}]})");
  f.fake->displays_error = "xcb: connection refused";
  const auto failed = f.Run("displays");
  EXPECT_EQ(failed.Code.value_or(""), "display_error");
  EXPECT_EQ(failed.Message.value_or(""), "xcb: connection refused");
  // The lookup of screenOpen is not guarded.
  EXPECT_THROW(f.Run("screenOpen", R"({"display":0})"), std::runtime_error);
}

// Three windows get ids 1, 2 and 3. Closing one only flags it at first, which is enough for
// ScreensJson to drop it; RemoveScreen waits for the executor.
TEST(ScreensCommandsTest, CloseMarksAtOnceAndRemovesOnTheExecutor) {
  ScreensFixture f;
  f.Open(R"({"kind":"program"})");
  f.Open(R"({"kind":"preview"})");
  f.Open(R"({"kind":"multiview"})");
  f.fake->changes.clear();
  f.fake->raised.clear();
  // The id 2.7 closes window 2, so a fractional id selects the window below it here.
  const auto one = f.Run("screenClose", R"({"id":2.7})");
  ASSERT_TRUE(one.Ok);
  EXPECT_EQ(json::serialize(*one.Data), R"({"closed":1})");
  EXPECT_EQ(f.fake->changes, (Strings{"mark 2"}));
  EXPECT_EQ(f.commands.ScreensJson().size(), 2u);
  EXPECT_EQ(f.fake->raised, (std::vector<Strings>{{"screens"}}));

  // "all" takes precedence over "id", and the count includes only windows not already flagged: 1
  // and 3, so two.
  const auto all = f.Run("screenClose", R"({"all":true,"id":1})");
  ASSERT_TRUE(all.Ok);
  EXPECT_EQ(json::serialize(*all.Data), R"({"closed":2})");  // window 2 was already closed
  EXPECT_TRUE(f.commands.ScreensJson().empty());
  f.fake->RunPosted();
  // Marks follow the calls (2, then 1 and 3 in list order) and removals follow the posting order
  // of their prunes.
  EXPECT_EQ(f.fake->changes, (Strings{"mark 2", "mark 1", "mark 3", "remove 2", "remove 1", "remove 3"}));
  EXPECT_TRUE(f.fake->Screens().empty());
}

// With Post refusing, closing window 1 removes it inline, leaving two. The prune that
// UserCloses(2) posts is refused too, and Stop still removes window 2 and window 3.
TEST(ScreensCommandsTest, StoppedExecutorRemovesInlineAndStopClosesEverything) {
  ScreensFixture f;
  f.Open(R"({"kind":"program"})");
  f.Open(R"({"kind":"preview"})");
  f.Open(R"({"kind":"preview"})");
  f.fake->executor_running = false;
  ASSERT_TRUE(f.Run("screenClose", R"({"id":1})").Ok);
  EXPECT_EQ(f.fake->Screens().size(), 2u);
  f.fake->UserCloses(2);  // the executor refuses the prune: Stop takes it down
  f.commands.Stop();
  EXPECT_TRUE(f.fake->Screens().empty());
}

}  // namespace
}  // namespace brenic::engine::host
