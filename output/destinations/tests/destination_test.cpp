#include "output/destinations/destination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "output/destinations/output_error.h"
#include "output/destinations/recording_room.h"
#include "platform/base/tests/eventually.h"
#include "output/destinations/tests/allocated_bytes.h"
#include "output/encoder/tests/temp_dir.h"
#include "platform/base/tests/beside_test_program.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace std::chrono_literals;
using ::brenic::testing::Eventually;
namespace fs = std::filesystem;

// Offers key chunks of the given size every few ms until destroyed, like the encoder's TS reader.
class Feeder {
 public:
  Feeder(Destination& d, size_t size) : thread_([this, &d, size] {
      const auto bytes = std::make_shared<const std::vector<uint8_t>>(size, 0x47);
      while (!stop_) {
        d.Offer(bytes, true);
        std::this_thread::sleep_for(5ms);
      }
    }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs_ = dir_ / "runs.log";
    setenv("BRENIC_FAKE_REMUX_LOG", runs_.c_str(), 1);
    log_ = std::make_shared<RollingLog>(dir_ / "ffmpeg.log");
  }
  void Script(const std::string& steps) { setenv("BRENIC_FAKE_REMUX", steps.c_str(), 1); }

  std::unique_ptr<Destination> Make(OutputSpec spec, OutputOptions options = {}) {
    if (spec.Id.empty()) spec.Id = "t1";
    if (spec.Kind == "record" && !spec.FileBase) spec.FileBase = dir_ / "rec/show";
    return std::make_unique<Destination>(spec, BRENIC_FAKE_REMUXER, log_, options);
  }
  static OutputOptions SlowBackoff() {
    OutputOptions o;
    o.BackoffBaseMs = 600000;
    o.BackoffMaxMs = 600000;
    return o;
  }
  std::vector<std::string> Runs() const {
    std::ifstream in(runs_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static pid_t PidOf(const std::string& run) { return static_cast<pid_t>(std::stol(run)); }

  TempDir dir_;
  std::string runs_;
  std::shared_ptr<RollingLog> log_;
};

TEST_F(DestinationTest, HowAnUnaskedEndReads) {
  struct Case {
    std::string script;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"read=1000;exit=0", std::nullopt},
      {"read=1000;exit=255", std::nullopt},
      {"read=1000;exit=3", "ffmpeg exit 3"},
      {"read=1000;kill", "ffmpeg exit 137"},
      {"err=rtmp://h/live/SECRETKEY: Connection refused\\n;read=1000;exit=1", "rtmp://h/live/**** Connection refused"},
      {"err=Opening srt://h:1?passphrase=SECRETKEY failed\\n;err=harmless\\n;exit=1",
       "Opening srt://h:1?passphrase=**** failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    OutputSpec spec;
    spec.Kind = "rtmp";
    spec.Url = "rtmp://h/live/SECRETKEY";
    auto d = Make(spec, SlowBackoff());
    d->Start();
    {
      Feeder feed(*d, 4096);
      ASSERT_TRUE(Eventually([&] { return d->Reconnects() == 1; }));
    }
    EXPECT_EQ(d->State(), DestinationState::Reconnecting);
    EXPECT_EQ(d->LastError(), c.error);
    const auto status = d->Status();
    EXPECT_EQ(status.at("url").as_string(), "rtmp://h/live/****");
    d->Stop();  // ends the 10-minute wait
    EXPECT_FALSE(d->Finishing());
    EXPECT_EQ(d->State(), DestinationState::Stopped);
  }
  EXPECT_EQ(ReadFile(dir_ / "ffmpeg.log").find("SECRETKEY"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "ffmpeg.log").find("reconnect #1 in 600000 ms"), std::string::npos);
}

TEST_F(DestinationTest, ProgressMarksConnected) {
  struct Case {
    std::string script;
    int segment_minutes;
    bool connected;
    int64_t bitrate;
  };
  const Case cases[] = {
      {"out=total_size=0\\nbitrate=N/A\\n;drain", 0, false, 0},
      {"out=total_size=N/A\\nout_time_us=1000\\n;drain", 0, false, 0},
      {"out=total_size=48\\nbitrate= 893.5kbits/s\\n;drain", 0, true, 894},
      {"out=total_size=N/A\\nbitrate=N/A\\nout_time_us=0\\n;drain", 5, false, 0},
      {"out=total_size=N/A\\nbitrate=N/A\\nout_time_us=1000\\n;drain", 5, true, 0},  // segments report no size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    OutputSpec spec;
    spec.SegmentMinutes = c.segment_minutes;
    auto d = Make(spec);
    d->Start();
    Feeder feed(*d, 1000);
    // The remuxer has taken data, so its progress lines were read before ours.
    ASSERT_TRUE(Eventually([&] { return d->BytesWritten() > 0; }));
    if (c.connected) {
      // The size line connects; the bitrate line after it may still be on its way.
      ASSERT_TRUE(Eventually([&] {
        return d->State() == DestinationState::Connected && d->Status().at("bitrateKbps").as_int64() == c.bitrate;
      }));
      EXPECT_FALSE(d->Status().at("connectedSince").is_null());
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(d->State(), DestinationState::Starting);
      EXPECT_TRUE(d->Status().at("connectedSince").is_null());
      EXPECT_EQ(d->Status().at("bitrateKbps").as_int64(), c.bitrate);
    }
    d->Stop();
  }
}

TEST_F(DestinationTest, BlockedWriteKillsAStreamButNeverAListener) {
  Script("hang");
  OutputOptions options = SlowBackoff();
  options.StallKillMs = 1000;
  OutputSpec rtmp;
  rtmp.Kind = "rtmp";
  rtmp.Url = "rtmp://h/app/k";
  OutputSpec listener;
  listener.Id = "l1";
  listener.Kind = "srt";
  listener.Url = "srt://0.0.0.0:9000?mode=listener";
  auto stream = Make(rtmp, options);
  auto waiting = Make(listener, options);
  stream->Start();
  waiting->Start();
  EXPECT_EQ(waiting->State(), DestinationState::Listening);
  {
    Feeder a(*stream, 256 * 1024);
    Feeder b(*waiting, 256 * 1024);
    // The fake never reads, so the start-up grace (30 s) passes before the stall kill.
    ASSERT_TRUE(Eventually([&] { return stream->Reconnects() == 1; }, 180s));
    // Three times the stall limit with a blocked writer.
    std::this_thread::sleep_for(3s);
  }
  EXPECT_EQ(stream->StallKills(), 1);
  EXPECT_EQ(stream->LastError(), "output stalled (write blocked > 1 s)");
  EXPECT_EQ(stream->Status().at("stallKills").as_int64(), 1);
  EXPECT_EQ(waiting->StallKills(), 0);
  EXPECT_EQ(waiting->Reconnects(), 0);
  EXPECT_EQ(waiting->State(), DestinationState::Listening);
  EXPECT_EQ(Runs().size(), 2u);
  stream->Stop();
  waiting->Stop();  // SIGINT would end a real listener; the fake is killed after 8 s
  EXPECT_FALSE(waiting->Finishing());
  for (const auto& run : Runs()) EXPECT_NE(kill(PidOf(run), 0), 0) << run;  // reaped, nothing left
}

TEST_F(DestinationTest, RecycleStartsTheNextPartAtOnce) {
  Script("drain");
  auto d = Make(OutputSpec{}, SlowBackoff());
  d->Start();
  Feeder feed(*d, 1000);
  ASSERT_TRUE(Eventually([&] { return d->BytesWritten() > 0; }));
  d->Recycle();
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return d->Files().size() == 2; }));
  EXPECT_EQ(d->Files()[0], dir_ / "rec/show.mp4");
  EXPECT_EQ(d->Files()[1], dir_ / "rec/show-p2.mp4");
  EXPECT_NE(Runs()[1].find("file:" + dir_ / "rec/show-p2.mp4"), std::string::npos);
  EXPECT_EQ(d->Reconnects(), 1);
  EXPECT_EQ(d->LastError(), std::nullopt);
  d->Stop();
  EXPECT_EQ(d->Status().at("path").as_string(), dir_ / "rec/show-p2.mp4");
}

TEST_F(DestinationTest, EveryQueuedChunkReachesItsPart) {
  // A remuxer that reads nothing for a while: chunks larger than a pipe wait in the queue while
  // the parts end.
  Script("spin=300;drain");
  auto d = Make(OutputSpec{}, SlowBackoff());
  d->Start();
  ASSERT_TRUE(Eventually([&] { return d->Accepting(); }));
  static constexpr size_t kBig = 200000;
  const auto chunk = [](char fill) { return std::make_shared<const std::vector<uint8_t>>(kBig, fill); };
  d->Offer(chunk('a'), true);
  d->Offer(chunk('b'), false);
  d->Offer(chunk('c'), false);
  d->Recycle();  // the encoder restarted: its old chunks end this part
  d->Offer(chunk('x'), false);  // the new encoder's stream is taken from its first key chunk
  d->Offer(chunk('d'), true);
  d->Offer(chunk('e'), false);
  d->Stop();  // a stop writes every chunk already queued, here into the next part
  const auto bytes = [&](const std::string& fills) {
    std::string out;
    for (char f : fills) out += std::string(kBig, f);
    return out;
  };
  EXPECT_EQ(ReadFile(dir_ / "rec/show.mp4"), bytes("abc"));
  EXPECT_EQ(ReadFile(dir_ / "rec/show-p2.mp4"), bytes("de"));
  EXPECT_EQ(d->Files().size(), 2u);
  EXPECT_EQ(d->LastError(), std::nullopt);
  EXPECT_EQ(d->State(), DestinationState::Stopped);
}

TEST_F(DestinationTest, APartThatHoldsNothingIsRemovedAndNotListed) {
  const std::string part = dir_ / "rec/show.mp4";
  // Remuxers that end on their own before any data: with no file, or an empty one (a header
  // that could not be written). The next attempt takes the same name.
  for (const char* script : {"exit=1", "create;exit=1"}) {
    SCOPED_TRACE(script);
    std::filesystem::remove(runs_);
    Script(script);
    OutputOptions fast;
    fast.BackoffBaseMs = 20;
    fast.BackoffMaxMs = 20;
    auto d = Make(OutputSpec{}, fast);
    d->Start();
    ASSERT_TRUE(Eventually([&] { return d->Reconnects() >= 2; }));
    d->Stop();
    EXPECT_TRUE(d->Files().empty());
    EXPECT_TRUE(d->Status().at("files").as_array().empty());
    EXPECT_FALSE(std::filesystem::exists(part));
    for (const auto& run : Runs()) EXPECT_NE(run.find("file:" + part), std::string::npos) << run;
  }
  // Stopped before the first chunk: ffmpeg complains about its empty input, which is no error;
  // the stop says that nothing was recorded.
  Script("drain;err=pipe:0: could not find codec parameters\\n;exit=1");
  auto d = Make(OutputSpec{});
  d->Start();
  ASSERT_TRUE(Eventually([&] { return d->Accepting(); }));
  d->Stop();
  EXPECT_TRUE(d->Files().empty());
  EXPECT_EQ(d->LastError(), Destination::kNothingRecorded);
  EXPECT_EQ(d->State(), DestinationState::Stopped);
}

TEST_F(DestinationTest, AFullDiskStopsARecordingButNotAStream) {
  const std::string no_space = "err=av_interleaved_write_frame(): No space left on device\\n;"
                               "err=Error writing trailer of x: No space left on device\\n;exit=1";
  const std::string no_header = "create;err=Could not write header for output file #0 (incorrect codec parameters ?): "
                                "No space left on device\\n;err=Error initializing output stream 0:1 -- \\n;exit=1";
  struct Case {
    std::string kind, script;
    bool part_kept;  // the part the disk filled during holds data
  };
  const Case cases[] = {
      {"record", "read=3000;" + no_space, true},
      {"record", no_header, false},
      {"rtmp", "read=3000;" + no_space, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.script);
    std::filesystem::remove(runs_);
    std::filesystem::remove_all(dir_ / "rec");
    Script(c.script);
    OutputSpec spec;
    spec.Kind = c.kind;
    if (c.kind == "rtmp") spec.Url = "rtmp://h/app/k";
    OutputOptions fast;
    fast.BackoffBaseMs = 20;
    fast.BackoffMaxMs = 20;
    auto d = Make(spec, fast);
    d->Start();
    {
      Feeder feed(*d, 1000);
      if (c.kind == "rtmp") {
        // A stream keeps reconnecting.
        ASSERT_TRUE(Eventually([&] { return d->Reconnects() >= 2; }));
        EXPECT_FALSE(d->DiskFull());
        d->Stop();
        EXPECT_EQ(d->State(), DestinationState::Stopped);
        continue;
      }
      ASSERT_TRUE(Eventually([&] { return d->State() == DestinationState::Error; }));
    }
    // It waits for its stop: no new attempt, no new part.
    EXPECT_TRUE(d->DiskFull());
    EXPECT_TRUE(d->Running());
    EXPECT_EQ(d->LastError(), "disk full");
    EXPECT_EQ(Runs().size(), 1u);
    const std::vector<std::string> kept = c.part_kept ? std::vector<std::string>{dir_ / "rec/show.mp4"}
                                                      : std::vector<std::string>{};
    EXPECT_EQ(d->Files(), kept);
    EXPECT_EQ(std::filesystem::exists(dir_ / "rec/show.mp4"), c.part_kept);
    d->Stop();
    EXPECT_FALSE(d->Finishing());
    EXPECT_EQ(d->State(), DestinationState::Error);
    EXPECT_EQ(d->LastError(), "disk full");
    EXPECT_EQ(d->Status().at("state").as_string(), "error");
    EXPECT_EQ(Runs().size(), 1u);
  }
}

TEST_F(DestinationTest, StopNeverCutsARemuxerThatIsStillWriting) {
  // After EOF it keeps writing for 20 s, longer than Stop's 15 s join: a faststart rewrite.
  Script("drain;spin=20000;exit=0");
  auto d = Make(OutputSpec{});
  d->Start();
  {
    Feeder feed(*d, 1000);
    ASSERT_TRUE(Eventually([&] { return d->BytesWritten() > 0; }));
  }
  d->Stop();
  EXPECT_EQ(d->State(), DestinationState::Stopped);
  EXPECT_TRUE(d->Finishing());
  try {
    d->Start();
    ADD_FAILURE() << "a second thread started";
  } catch (const OutputError& e) {
    EXPECT_EQ(e.GetKind(), OutputError::Kind::InvalidOperation);
    EXPECT_STREQ(e.what(), "output is still finishing");
  }
  ASSERT_TRUE(Eventually([&] { return !d->Finishing(); }));
  EXPECT_EQ(d->LastError(), std::nullopt);  // it finished on its own, not killed
  EXPECT_EQ(ReadFile(dir_ / "ffmpeg.log").find("killing"), std::string::npos);
  d->Start();  // now it may
  EXPECT_TRUE(d->Running());
  d->Stop();
}

TEST_F(DestinationTest, StopDuringALongBackoffReturnsAtOnce) {
  Script("exit=3");
  OutputOptions options;
  options.BackoffBaseMs = 30000;
  auto d = Make(OutputSpec{}, options);
  d->Start();
  ASSERT_TRUE(Eventually([&] { return d->Reconnects() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  d->Stop();
  EXPECT_FALSE(d->Finishing());  // the thread ended within the join, not after 30 s
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
}

// A folder that cannot take a file is a lasting failure: the recording halts in "error" with the
// real reason instead of trying again for ever while it reads "recording". A remuxer that fails
// while its folder is fine, and a stream whose program is missing, are tried again.
TEST_F(DestinationTest, ALastingWriteFailureHaltsARecordingWhileOtherFailuresAreRetried) {
  const std::string file = dir_.Write("a-file", "x");
  struct Case {
    std::string base, script;
    std::optional<std::string> error;  // nothing: tried again
    size_t runs;                       // remuxers started
  };
  const Case cases[] = {
      {"/proc/brenic-no-such/show", "drain", "cannot create /proc/brenic-no-such: No such file or directory", 0},
      {file + "/show", "drain", "cannot create " + file + ": Not a directory", 0},
      // The folder is there, the remuxer cannot make its file in it.
      {"/sys/kernel/show", "read=1000;err=file:/sys/kernel/show.mp4: Permission denied\\n;exit=1",
       "cannot write to /sys/kernel: Permission denied", 1},
      {dir_ / "rec/show", "read=1000;err=Error writing trailer: Input/output error\\n;exit=1", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    std::filesystem::remove(runs_);
    Script(c.script);
    OutputSpec spec;
    spec.FileBase = c.base;
    OutputOptions fast;
    fast.BackoffBaseMs = 20;
    fast.BackoffMaxMs = 20;
    auto d = Make(spec, fast);
    d->Start();
    Feeder feed(*d, 1000);
    if (!c.error) {
      ASSERT_TRUE(Eventually([&] { return d->Reconnects() >= 2; }));
      EXPECT_FALSE(d->Halted());
      EXPECT_EQ(d->LastError(), "Error writing trailer: Input/output error");
      d->Stop();
      EXPECT_EQ(d->State(), DestinationState::Stopped);
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return d->State() == DestinationState::Error; }));
    // It waits for its stop: no further attempt.
    EXPECT_TRUE(d->Halted());
    EXPECT_FALSE(d->DiskFull());
    EXPECT_TRUE(d->Running());
    EXPECT_EQ(d->LastError(), c.error);
    EXPECT_EQ(Runs().size(), c.runs);
    EXPECT_EQ(d->Reconnects(), 0);
    EXPECT_TRUE(d->Files().empty());
    d->Stop();
    EXPECT_FALSE(d->Finishing());
    EXPECT_EQ(d->State(), DestinationState::Error);
    EXPECT_EQ(d->Status().at("lastError").as_string(), *c.error);
  }
  OutputSpec stream;
  stream.Id = "m";
  stream.Kind = "rtmp";
  stream.Url = "rtmp://h/a/k";
  Destination missing(stream, dir_ / "no-ffmpeg", log_, SlowBackoff());
  missing.Start();
  ASSERT_TRUE(Eventually([&] { return missing.Reconnects() == 1; }));
  EXPECT_NE(missing.LastError().value_or("").find("cannot start"), std::string::npos);
  EXPECT_FALSE(missing.Halted());
  missing.Stop();
}

// A part that had data and disappears under its remuxer (its file deleted or moved, or its
// folder deleted) is not one that never got data: it stays listed and the recording ends in
// "error" naming the path. The disk guard's look tells at once; without one, the end does.
TEST_F(DestinationTest, APartDeletedUnderTheRemuxerStaysListedAndEndsInError) {
  Script("read=100;out=total_size=4096\\n;drain");
  const std::string folder = dir_ / "rec", part = dir_ / "rec/show.mp4";
  enum class Change { DeleteFile, MoveFile, DeleteFolder, DeleteFolderUnseen, DeleteFolderUnlooked };
  struct Case {
    Change change;
    std::string error;
  };
  const Case cases[] = {
      {Change::DeleteFile, "recording file deleted or moved: " + part},
      {Change::MoveFile, "recording file deleted or moved: " + part},
      {Change::DeleteFolder, "recording folder deleted or moved: " + folder},
      {Change::DeleteFolderUnseen, "recording folder deleted or moved: " + folder},  // before any look
      {Change::DeleteFolderUnlooked, "recording folder deleted or moved: " + folder},  // no guard at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    fs::remove_all(folder);
    auto d = Make(OutputSpec{});
    d->Start();
    {
      Feeder feed(*d, 1000);
      // The remuxer said it wrote data into its part.
      ASSERT_TRUE(Eventually([&] { return d->State() == DestinationState::Connected && fs::exists(part); }));
      const bool look = c.change != Change::DeleteFolderUnseen && c.change != Change::DeleteFolderUnlooked;
      if (look) {
        EXPECT_EQ(d->CheckRoom(nullptr), std::nullopt);  // still there
      }
      switch (c.change) {
        case Change::DeleteFile: fs::remove(part); break;
        case Change::MoveFile: fs::rename(part, dir_ / "moved.mp4"); break;
        default: fs::remove_all(folder); break;
      }
      if (c.change != Change::DeleteFolderUnlooked) {
        EXPECT_EQ(d->CheckRoom(nullptr), c.error);
      }
    }
    d->Stop();
    EXPECT_EQ(d->State(), DestinationState::Error);
    EXPECT_EQ(d->LastError(), c.error);
    EXPECT_EQ(d->Files(), std::vector<std::string>{part});
    EXPECT_EQ(d->Status().at("files").as_array().size(), 1u);
    std::error_code ec;
    fs::remove(dir_ / "moved.mp4", ec);
  }
}

// The disk guard's look keeps the room a recording's file needs for its end reserved past it;
// what the file did not use goes back once its remuxer ended. Streams have no file.
TEST_F(DestinationTest, RoomForTheFilesEndIsKeptWhileRecordingAndGivenBackAfter) {
  Script("drain");
  const std::string part = dir_ / "rec/show.mp4";
  auto d = Make(OutputSpec{});
  d->Start();
  {
    Feeder feed(*d, 1000);
    ASSERT_TRUE(Eventually([&] { return fs::exists(part) && fs::file_size(part) > 0; }));
    const auto before = static_cast<int64_t>(fs::file_size(part));
    ASSERT_EQ(d->CheckRoom(nullptr), std::nullopt);
    EXPECT_GE(AllocatedBytes(part), before + RecordingRoom{}.Bytes());
  }
  d->Stop();
  EXPECT_EQ(d->CheckRoom(nullptr), std::nullopt);  // no remuxer: nothing to keep
  EXPECT_LT(AllocatedBytes(part), static_cast<int64_t>(fs::file_size(part)) + 65536);
  OutputSpec stream;
  stream.Id = "s";
  stream.Kind = "rtmp";
  stream.Url = "rtmp://h/a/k";
  auto s = Make(stream);
  s->Start();
  Feeder feed(*s, 1000);
  ASSERT_TRUE(Eventually([&] { return s->BytesWritten() > 0; }));
  EXPECT_EQ(s->CheckRoom([](const std::string&) { return std::optional<int64_t>(0); }), std::nullopt);
  s->Stop();
}

// A tmpfs of its own at path, in a mount namespace of this thread's (root only): the threads and
// children started after it write to it. Every child is forked by the process's one launcher
// thread, which stays in the namespace it started in: once a test before it in the same process
// has started a child, there is no small disk (ctest runs each test in a process of its own).
// Unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    fs::create_directories(path);
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (ReadFile(task.path() / "comm") == "proc-launcher\n") return;
    }
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Another program writing until the disk is full.
  void Fill() const {
    const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The room for the file's end keeps up with what the remuxer is given, not with its progress
// reports or the disk guard's looks, which a loaded machine may hold back for longer than the
// room's seconds ahead: here the guard looks once and then never again, and no report ever comes
// (the fake reports nothing). When another program fills the disk, the recording stops itself in
// "disk full" and the remuxer still writes its file's end.
TEST_F(DestinationTest, TheRoomKeepsUpWithTheFeedWhenReportsAndTheGuardStall) {
  SmallDisk disk(dir_ / "small", "size=4m");
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here (needs root and a process of its own)";
  Script("drain;tail=20000");
  const std::string part = dir_ / "small/show.mkv";
  OutputSpec spec;
  spec.FileBase = dir_ / "small/show";
  spec.Container = "mkv";
  auto d = Make(spec);
  d->Start();
  {
    Feeder feed(*d, 1000);
    ASSERT_TRUE(Eventually([&] { return fs::exists(part) && fs::file_size(part) > 100000; }));
    ASSERT_EQ(d->CheckRoom(nullptr), std::nullopt);
    EXPECT_GE(AllocatedBytes(part) - static_cast<int64_t>(fs::file_size(part)), RecordingRoom{}.Bytes());
    disk.Fill();
    ASSERT_TRUE(Eventually([&] { return d->State() == DestinationState::Error; }));
  }
  EXPECT_TRUE(d->DiskFull());
  EXPECT_EQ(d->LastError(), "disk full");
  d->Stop();
  // Everything the remuxer was given, and its end after it.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(part)), d->BytesWritten() + 20000);
  EXPECT_EQ(ReadFile(dir_ / "ffmpeg.log").find("No space left"), std::string::npos);
  EXPECT_EQ(d->Files(), std::vector<std::string>{part});
}

// A stop decided for one start (the disk guard's, made on its own thread) never stops a later one.
TEST_F(DestinationTest, AStopForAnEarlierStartLeavesALaterOneRunning) {
  Script("drain");
  auto d = Make(OutputSpec{});
  d->Start();
  const uint64_t first = d->StartCount();
  d->Stop();
  d->Start();
  EXPECT_FALSE(d->StopStart(first));
  EXPECT_TRUE(d->Running());
  EXPECT_TRUE(d->StopStart(d->StartCount()));
  EXPECT_FALSE(d->Running());
}

TEST_F(DestinationTest, ConcurrentCallsNeverRunTwoRemuxers) {
  Script("drain");
  auto d = Make(OutputSpec{}, SlowBackoff());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        try {
          d->Start();
        } catch (const OutputError&) {
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      d->Stop();
      std::this_thread::sleep_for(20ms);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      d->Recycle();
      std::this_thread::sleep_for(7ms);
    }
  });
  threads.emplace_back([&] {
    const auto bytes = std::make_shared<const std::vector<uint8_t>>(1000, 0x47);
    while (!stop) d->Offer(bytes, true);
  });
  threads.emplace_back([&] {
    while (!stop) (void)d->Status();
  });
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& t : threads) t.join();
  d->Stop();
  EXPECT_FALSE(d->Finishing());
  EXPECT_GT(Runs().size(), 1u);
  for (const auto& run : Runs()) EXPECT_NE(kill(PidOf(run), 0), 0) << run;
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
