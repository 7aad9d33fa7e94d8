/*
 * Tests MediaSource and its stream in virtual time, through the public calls. Camera builds a
 * source from VirtualOptions, takes the stream from the new-stream event and shuts the source down
 * at the end. The tests cover the events of starting, stopping and pausing; the rule that requests
 * need a running stream; the release of queued tokens; the kShutdown answer after shut-down; the
 * offered types and the size published to the camera memory; and the refusal to use a memory
 * object someone else made.
 */
#include "vcam-module/media_source.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <thread>

#include "output/vcam/vcam_section.h"
#include "vcam-module/com_ptr.h"
#include "vcam-module/tests/module_test_util.h"

namespace brenic::vcam::module {
namespace {

using testing::DrainTypes;
using testing::TakeEvent;
using testing::Token;
using testing::VirtualOptions;

struct Camera {
  VirtualOptions Virtual;
  ComPtr<MediaSource> Source;
  ComPtr<IMediaStream> Stream;  // once announced

  // Creation failing is only an EXPECT, so Source can stay empty, and the destructor checks for
  // that.
  Camera() {
    MediaSource* made = nullptr;
    EXPECT_EQ(MediaSource::Create(Virtual.Options, &made), kOk);
    Source.Reset(made);
  }
  // Start, and keep the stream the new-stream event carries.
  void Start() {
    ASSERT_EQ(Source->Start(1), kOk);
    // The first event from the source carries the new stream as its Object, with one reference
    // that this test owns.
    VcamEvent announced = TakeEvent(Source.Get());
    ASSERT_EQ(announced.Type, kEventNewStream);
    void* stream = nullptr;
    ASSERT_EQ(announced.Object->QueryInterface(kIidMediaStream, &stream), kOk);
    // QueryInterface took its own reference, so the event's one is given back here.
    announced.Object->Release();
    Stream.Reset(static_cast<IMediaStream*>(stream));
  }
  ~Camera() {
    // Shuts the stream down, so its thread has ended before Virtual is destroyed.
    if (Source) Source->Shutdown();
  }
};

TEST(MediaSource, StartStopAndPauseQueueTheStandardEvents) {
  Camera camera;
  uint32_t characteristics = 0;
  EXPECT_EQ(camera.Source->GetCharacteristics(&characteristics), kOk);
  EXPECT_EQ(characteristics, kCharacteristicLive);
  // Start(0) is refused as an invalid argument, and so is Pause before any start, so no event is
  // queued.
  EXPECT_EQ(camera.Source->Start(0), kInvalidArg);
  EXPECT_EQ(camera.Source->Pause(), kInvalidStateTransition);
  EXPECT_TRUE(DrainTypes(camera.Source.Get()).empty());

  camera.Start();
  VcamEvent started = TakeEvent(camera.Source.Get());
  EXPECT_EQ(started.Type, kEventSourceStarted);
  EXPECT_EQ(started.Value, 0u);
  VcamEvent stream_started = TakeEvent(camera.Stream.Get());
  EXPECT_EQ(stream_started.Type, kEventStreamStarted);
  EXPECT_EQ(stream_started.Value, 0u);

  // Already running: the stream is updated, not started again.
  ASSERT_EQ(camera.Source->Start(1), kOk);
  EXPECT_EQ(DrainTypes(camera.Source.Get()), (std::vector<uint32_t>{kEventUpdatedStream, kEventSourceStarted}));
  EXPECT_TRUE(DrainTypes(camera.Stream.Get()).empty());

  ASSERT_EQ(camera.Source->Stop(), kOk);
  EXPECT_EQ(DrainTypes(camera.Source.Get()), (std::vector<uint32_t>{kEventSourceStopped}));
  EXPECT_EQ(DrainTypes(camera.Stream.Get()), (std::vector<uint32_t>{kEventStreamStopped}));
  uint32_t state = 9;
  EXPECT_EQ(camera.Stream->GetStreamState(&state), kOk);
  EXPECT_EQ(state, kStreamStopped);
  // 7 is none of the stream states, so the core refuses it. Going from stopped to paused is
  // allowed and queues a paused event.
  EXPECT_EQ(camera.Stream->SetStreamState(7), kInvalidStateTransition);
  EXPECT_EQ(camera.Stream->SetStreamState(kStreamPaused), kOk);
  EXPECT_EQ(DrainTypes(camera.Stream.Get()), (std::vector<uint32_t>{kEventStreamPaused}));
}

TEST(MediaSource, RequestsNeedARunningStreamAndStoppingReleasesQueuedTokens) {
  Camera camera;
  camera.Start();
  // With deadlines held, the grid keeps every request after the first waiting, so three tokens are
  // still queued when Stop releases them.
  camera.Virtual.Clock->HoldDeadlines(true);
  ASSERT_EQ(camera.Source->Stop(), kOk);
  Token early;
  EXPECT_EQ(camera.Stream->RequestSample(&early), kWrongState);
  // A refused request takes no reference.
  EXPECT_EQ(early.Refs(), 1u);

  ASSERT_EQ(camera.Source->Start(1), kOk);
  DrainTypes(camera.Stream.Get());
  Token tokens[4];
  for (Token& token : tokens) ASSERT_EQ(camera.Stream->RequestSample(&token), kOk);
  // The first is answered at once; the grid holds the other three.
  VcamEvent sample = TakeEvent(camera.Stream.Get());
  while (sample.Type != kEventMediaSample) sample = TakeEvent(camera.Stream.Get());
  auto* delivered = static_cast<ISample*>(sample.Object);
  EXPECT_EQ(delivered->Token(), &tokens[0]);
  delivered->Release();
  ASSERT_EQ(camera.Source->Stop(), kOk);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(tokens[i].Refs(), 1u) << "queued token " << i;
  // The delivered one goes back once its delivery has returned on the streaming thread.
  for (int waited = 0; tokens[0].Refs() != 1 && waited < 10'000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(tokens[0].Refs(), 1u);
}

TEST(MediaSource, AfterShutdownEveryCallAnswersShutdown) {
  Camera camera;
  camera.Start();
  // The waiter blocks in GetEvent(kWait). Shutdown must end that wait with kShutdown, not leave it
  // blocked.
  std::atomic<int32_t> blocked{1};
  std::thread waiter([&] {
    VcamEvent event{};
    while ((blocked = camera.Stream->GetEvent(kWait, &event)) == kOk) {
      if (event.Object) event.Object->Release();
    }
  });
  DrainTypes(camera.Source.Get());
  ASSERT_EQ(camera.Source->Shutdown(), kOk);
  waiter.join();
  EXPECT_EQ(blocked.load(), kShutdown);

  IMediaSource* source = camera.Source.Get();
  IMediaStream* stream = camera.Stream.Get();
  VcamEvent event{};
  uint32_t value = 0;
  VcamMediaType types[4];
  IMediaSource* owner = nullptr;
  Token token;
  const int32_t results[] = {
      source->GetEvent(kNoWait, &event), source->QueueEvent(1, 0, 0, nullptr), source->GetCharacteristics(&value),
      source->GetMediaTypes(types, 4, &value), source->SetCurrentType(0), source->Start(1), source->Stop(),
      source->Pause(), source->Shutdown(), stream->GetEvent(kNoWait, &event), stream->QueueEvent(1, 0, 0, nullptr),
      stream->GetMediaSource(&owner), stream->RequestSample(&token), stream->SetStreamState(kStreamStopped)};
  for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], kShutdown) << "call " << i;
  // A request refused after shut-down takes no reference.
  EXPECT_EQ(token.Refs(), 1u);
  value = 9;
  EXPECT_EQ(stream->GetStreamState(&value), kShutdown);
  EXPECT_EQ(value, kStreamRunning);
}

TEST(MediaSource, OffersFourNv12TypesAndPublishesTheChosenSize) {
  Camera camera;
  uint32_t count = 0;
  VcamMediaType types[8]{};
  ASSERT_EQ(camera.Source->GetMediaTypes(types, 8, &count), kOk);
  ASSERT_EQ(count, 4u);
  const uint32_t sizes[4][2] = {{1920, 1080}, {1280, 720}, {960, 540}, {640, 360}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(types[i].Width, sizes[i][0]);
    EXPECT_EQ(types[i].Height, sizes[i][1]);
    // SampleSize is the NV12 size: 1920 × 1080 × 3 / 2 = 3'110'400.
    EXPECT_EQ(types[i].SampleSize, sizes[i][0] * sizes[i][1] * 3 / 2);
    // Scaling by 1000 before dividing compares the frame rate exactly, whatever numerator and
    // denominator are used.
    EXPECT_EQ(types[i].FpsNumerator * 1000 / types[i].FpsDenominator, 30'000u);
  }
  EXPECT_EQ(camera.Source->SetCurrentType(4), kInvalidArg);
  ASSERT_EQ(camera.Source->SetCurrentType(3), kOk);
  camera.Start();
  auto opened = VcamSection::Open(camera.Virtual.Options.SectionName);
  ASSERT_EQ(opened.Status, VcamOpenStatus::Opened) << opened.Message;
  VcamHeader& header = opened.Section.Header();
  // Type 3 is 640 × 360, so starting writes that size and 30 fps into the header.
  EXPECT_EQ(Shared(header.RequestedWidth).load(), 640u);
  EXPECT_EQ(Shared(header.RequestedHeight).load(), 360u);
  EXPECT_EQ(Shared(header.RequestedFps).load(), 30u);
  // SetState writes the beat with the virtual clock, so its value equals that clock's current
  // time.
  EXPECT_EQ(Shared(header.ConsumerBeat).load(), camera.Virtual.Clock->Now());
}

// Memory another user could read, or left by another owner, is never used: placeholder only.
TEST(MediaSource, AnOpenOrForeignMemoryGivesThePlaceholderOnly) {
  Camera camera;
  const std::string& name = camera.Virtual.Options.SectionName;
  // O_EXCL makes the object before the stream can. The explicit fchmod sets 0644 whatever the
  // process umask removed from shm_open's mode.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0644), 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSectionBytes)), 0);
  ::close(fd);
  ASSERT_EQ(camera.Source->SetCurrentType(3), kOk);
  camera.Start();
  Token token;
  ASSERT_EQ(camera.Stream->RequestSample(&token), kOk);
  VcamEvent event = TakeEvent(camera.Stream.Get());
  while (event.Type != kEventMediaSample) event = TakeEvent(camera.Stream.Get());
  auto* sample = static_cast<ISample*>(event.Object);
  ASSERT_EQ(sample->Length(), 640u * 360 * 3 / 2);
  // The frame holds placeholder bytes, since the memory was not taken.
  EXPECT_EQ(sample->Data()[0], 22);
  sample->Release();
  struct stat st {};
  const int again = ::shm_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::fstat(again, &st), 0);
  ::close(again);
  // The object's mode is unchanged afterwards, so the module neither took the object over nor
  // changed it.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the module must not take over a foreign object";
}

}  // namespace
}  // namespace brenic::vcam::module
