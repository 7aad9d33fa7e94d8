// FakeV4l2Device: a stand-in for the kernel's V4L2 capture nodes behind the V4l2Io seam, for
// tests and benchmarks. It keeps the rules the camera code relies on:
// - EINVAL ends every ENUM list;
// - S_FMT snaps to a listed size and S_PARM to a listed interval, and both write back;
// - the handle that requested buffers owns the queue: another handle's S_FMT, S_PARM, REQBUFS,
//   STREAMON, QBUF and DQBUF get EBUSY while it holds them (as uvcvideo and vb2 answer);
// - DQBUF gives EAGAIN while no frame is done; frames are delivered by the test (Deliver) into
//   the oldest queued buffer, or dropped when none is queued, as a driver does;
// - "unplugged" makes every handle readable, every ioctl ENODEV, later opens ENOENT, and the
//   node vanishes from the sysfs tree.
// Each handle is an eventfd that is readable while a frame is done (or the node is unplugged or
// failed), so poll() on it is real. A sysfs tree in a private temporary folder lists the nodes.
// Counts open handles and live mappings, so tests see that every descriptor and mapping was
// given back. No allocation on the frame path (QBUF, DQBUF, Deliver).
//
// Thread-safe: one lock guards everything; the capture thread calls the seam while the test
// delivers frames and scripts faults.
#pragma once

#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/v4l2_io.h"

namespace brenic::engine::capture::testing {

// One pixel code and its sizes. A size is discrete (Width x Height) or a range (Range); its rates
// are the discrete Intervals or an interval range (IntervalRange).
struct FakeFormat {
  struct Size {
    uint32_t Width = 0, Height = 0;
    std::optional<v4l2_frmsize_stepwise> Range;
    bool Continuous = false;  // with Range: V4L2_FRMSIZE_TYPE_CONTINUOUS
    std::vector<v4l2_fract> Intervals;
    std::optional<v4l2_frmival_stepwise> IntervalRange;
  };
  uint32_t Fourcc = 0;
  std::vector<Size> Sizes;
};

// Where the node sits in sysfs.
struct FakeSysfs {
  enum class Bus { Usb, Platform, Virtual };
  Bus Kind = Bus::Usb;
  std::string Vid = "046d", Pid = "085e", Interface = "00";
  std::string Serial;        // none: the link names the port
  std::string Port = "3-2.1";
  std::string DevicePath = "platform/vivid.0";  // Platform: the device's folder under devices/
  int Index = 0;             // the node's "index" attribute
  std::string Name;          // the "name" attribute (default: the card)
  bool HasUevent = true;
};

struct FakeNodeSpec {
  std::string Card = "Fake Camera";
  uint32_t Caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;  // device_caps
  bool DeviceCaps = true;  // false: only `capabilities`, without V4L2_CAP_DEVICE_CAPS
  std::vector<FakeFormat> Formats;
  bool TimePerFrame = true;
  uint32_t PitchPadding = 0;     // extra bytes per row of raw formats
  uint32_t SubstituteFourcc = 0;  // S_FMT answers this code instead (a driver that refuses)
  uint32_t MaxBuffers = 4;
  int OpenErrno = 0;  // every open fails with it (EACCES, EBUSY)
  FakeSysfs Sysfs;
};

class FakeV4l2Device final : public V4l2Io {
 public:
  FakeV4l2Device();
  ~FakeV4l2Device() override;

  // Mode tables transcribed from real devices.
  static std::vector<FakeFormat> UvcWebcam();     // MJPG and YUYV, 1080p down to 160x120
  static std::vector<FakeFormat> HdmiDongle();    // USB 2 HDMI grabber: MJPG, YUYV
  static std::vector<FakeFormat> Stepwise();      // a stepwise device (vivid's non-webcam inputs)
  // One discrete size with one rate.
  static FakeFormat Single(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t num, uint32_t den);

  // Adds /dev/video<number> with its sysfs entry.
  void AddNode(int number, FakeNodeSpec spec);
  // Unplugs the node: see above. The number can be used again by AddNode.
  void Unplug(int number);
  std::string Path(int number) const { return "/dev/video" + std::to_string(number); }

  // Puts data into the oldest queued buffer of the streaming handle and marks it done; false when
  // nothing is streaming or no buffer is queued (the frame is lost, as on a real device).
  bool Deliver(int number, std::span<const uint8_t> data, uint32_t flags = 0,
               std::optional<uint32_t> bytesused = std::nullopt);
  // false: Deliver leaves the buffers' bytes as they are and only marks a buffer done with
  // data.size() bytes used (benchmarks fill every buffer once, then measure the reader alone).
  void CopyFrames(bool copy);
  // From now on DQBUF fails with error (EIO, EPIPE) and the handle is readable; 0 clears it.
  void FailStream(int number, int error);
  // The next `times` calls of request on the node fail with error, after `after` that succeed.
  void FailNext(int number, unsigned long request, int error, int times = 1, int after = 0);
  // The next `times` calls of request on the node stop inside the "driver" until ReleaseHeld, as
  // on a dead USB hub; WaitHeld waits (up to ~60 s) until a call is held.
  void HoldNext(int number, unsigned long request, int times = 1);
  bool WaitHeld() const;
  void ReleaseHeld();

  // Observers.
  int OpenHandles() const;
  int Mappings() const;
  bool Streaming(int number) const;
  // Buffers queued by the streaming handle and waiting for a frame.
  int QueuedBuffers(int number) const;
  // Waits (up to ~60 s) until the node streams with at least n queued buffers.
  bool WaitQueued(int number, int n) const;
  // The timeperframe last asked through S_PARM, {0, 0} when none.
  v4l2_fract AskedInterval(int number) const;
  v4l2_pix_format CurrentFormat(int number) const;
  // Opens of the node so far.
  int Opens(int number) const;

  // V4l2Io.
  int Open(const std::string& path, int flags) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
  int Munmap(void* address, size_t length) override;
  std::string SysfsRoot() const override { return root_; }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> Memory;
    uint32_t Length = 0;
    enum class Where { App, Queued, Done } State = Where::App;
    uint64_t Stamp = 0;  // order of queueing / completion
    uint32_t BytesUsed = 0, Flags = 0;
  };
  struct Fault {
    unsigned long Request;
    int Error, Times, After;
  };
  struct Node {
    FakeNodeSpec Spec;
    bool Unplugged = false;
    int StreamError = 0;
    v4l2_pix_format Format{};
    v4l2_fract Interval{1, 30};
    v4l2_fract Asked{0, 0};
    int Owner = -1;  // fd of the handle that owns the queue
    bool Streaming = false;
    std::vector<Buffer> Buffers;
    uint64_t Stamp = 0;
    std::vector<Fault> Faults;
    unsigned long HoldRequest = 0;
    int HoldTimes = 0;
    int Opens = 0;
  };

  int Dispatch(Node& node, int fd, unsigned long request, void* arg);  // mu_ held
  void SetFormat(Node& node, v4l2_pix_format& pix);                   // mu_ held
  void ReleaseQueue(Node& node);                                       // mu_ held
  void Signal(int fd);
  void Drain(int fd);
  void Wake(const Node& node);  // mu_ held: every handle of the node
  void WriteSysfs(int number, const FakeNodeSpec& spec);
  Node* Find(int number);
  const Node* Find(int number) const;

  std::string root_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // An unplugged node lives on while handles hold it; a node added under the same number later
  // is a new one, as after a real replug.
  std::map<int, std::shared_ptr<Node>> nodes_;     // guarded by mu_; by number
  std::map<int, std::shared_ptr<Node>> handles_;   // guarded by mu_; by fd
  std::map<const void*, size_t> mappings_;  // guarded by mu_
  bool held_ = false;                        // guarded by mu_
  bool copy_ = true;                         // guarded by mu_
};

}  // namespace brenic::engine::capture::testing
