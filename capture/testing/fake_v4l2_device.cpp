/*
 * Simulates V4L2 capture nodes in memory for the V4l2Io seam. AddNode writes a sysfs-like tree
 * under a temporary folder and records a Node; Open hands out one eventfd per handle, which Ioctl,
 * Mmap and Close look up in handles_. Ioctl first applies scripted holds and faults, then Dispatch
 * carries out the request on the Node, and the handle that calls REQBUFS becomes Owner of the
 * queue. The test pushes frames through Deliver, which fills the oldest queued buffer and signals
 * the owner's eventfd; DQBUF hands out done buffers oldest first. All shared state sits behind
 * mu_, and changed_ wakes the Wait* observers and held ioctls.
 */
#include "capture/testing/fake_v4l2_device.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace brenic::engine::capture::testing {

namespace fs = std::filesystem;

namespace {

// QUERYBUF and DQBUF report index * kOffsetStep as the buffer offset, and Mmap divides by it to
// find the buffer again; for example, buffer 3 gets offset 3145728.
constexpr off_t kOffsetStep = 1 << 20;  // buffer i maps at i MiB

// Sets errno and returns -1, the same failure shape as the system calls the seam replaces.
int Fail(int error) {
  errno = error;
  return -1;
}

// Parent folders are created first, so an attribute can be written at any depth of the tree. Each
// attribute ends with a newline.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

// Only MJPEG and JPEG count as compressed. Any other code, including one no table lists, is sized
// as raw and gets no compressed flag.
bool Raw(uint32_t fourcc) { return fourcc != V4L2_PIX_FMT_MJPEG && fourcc != V4L2_PIX_FMT_JPEG; }

// NV12 rows are one byte per pixel. Every other raw code is sized at two bytes per pixel, so YUYV
// at 640 wide gives 1280.
uint32_t Pitch(uint32_t fourcc, uint32_t width) {
  return fourcc == V4L2_PIX_FMT_NV12 ? width : width * 2;
}

// NV12 adds a half-height chroma plane, so 480 rows become 720.
uint32_t Rows(uint32_t fourcc, uint32_t height) {
  return fourcc == V4L2_PIX_FMT_NV12 ? height + height / 2 : height;
}

// Gives the interval in seconds. A zero denominator yields 1e9, so it compares as extremely slow
// instead of dividing by zero.
double Seconds(const v4l2_fract& f) { return f.denominator ? double(f.numerator) / f.denominator : 1e9; }

// Returns the first entry that fits. A range fits any w x h inside its bounds, and its step is not
// checked. A discrete size fits only an exact match. Returns nullptr when nothing fits.
const FakeFormat::Size* FindSize(const FakeFormat& format, uint32_t w, uint32_t h) {
  for (const auto& s : format.Sizes) {
    if (s.Range) {
      const auto& r = *s.Range;
      if (w >= r.min_width && w <= r.max_width && h >= r.min_height && h <= r.max_height) return &s;
    } else if (s.Width == w && s.Height == h) {
      return &s;
    }
  }
  return nullptr;
}

FakeFormat::Size DiscreteSize(uint32_t w, uint32_t h, std::vector<v4l2_fract> intervals) {
  FakeFormat::Size s;
  s.Width = w;
  s.Height = h;
  s.Intervals = std::move(intervals);
  return s;
}

// Clamps v into [min, max], then rounds down to min plus a whole number of steps. For example,
// 1001 in 16..3840 with step 2 gives 16 + 985/2*2 = 1000.
uint32_t Snap(uint32_t v, uint32_t min, uint32_t max, uint32_t step) {
  v = std::min(std::max(v, min), max);
  if (step > 1) v = min + (v - min) / step * step;
  return v;
}

}  // namespace

// mkdtemp rewrites the X's in place, so pattern then holds the unique folder. Without it no sysfs
// tree can exist, hence the throw.
FakeV4l2Device::FakeV4l2Device() {
  char pattern[] = "/tmp/brenic-sysfs-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(fs::path(root_) / "devices");
}

// The error_code overload keeps the destructor from throwing. Eventfds of handles the test never
// closed are closed here.
FakeV4l2Device::~FakeV4l2Device() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  std::lock_guard lock(mu_);
  for (const auto& [fd, node] : handles_) ::close(fd);
}

// One discrete size that carries exactly one interval, num/den seconds per frame.
FakeFormat FakeV4l2Device::Single(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t num, uint32_t den) {
  return FakeFormat{fourcc, {DiscreteSize(width, height, {{num, den}})}};
}

// After `v4l2-ctl --list-formats-ext` of a Logitech C920 (046d:082d), its H264 format left out.
std::vector<FakeFormat> FakeV4l2Device::UvcWebcam() {
  // Intervals are seconds per frame: {1, 30} is 30 fps and {2, 15} is 7.5 fps. YUYV sizes lose
  // their fast rates as they grow, while every MJPG size keeps all seven. 640x480 YUYV comes
  // first, so AddNode starts such a node there.
  const std::vector<v4l2_fract> all = {{1, 30}, {1, 24}, {1, 20}, {1, 15}, {1, 10}, {2, 15}, {1, 5}};
  FakeFormat yuyv{V4L2_PIX_FMT_YUYV, {}};
  yuyv.Sizes = {DiscreteSize(640, 480, all),   DiscreteSize(160, 90, all),    DiscreteSize(160, 120, all),
                DiscreteSize(176, 144, all),   DiscreteSize(320, 180, all),   DiscreteSize(320, 240, all),
                DiscreteSize(352, 288, all),   DiscreteSize(432, 240, all),   DiscreteSize(640, 360, all),
                DiscreteSize(800, 448, all),   DiscreteSize(800, 600, {{1, 24}, {1, 20}, {1, 15}, {1, 10}, {2, 15}, {1, 5}}),
                DiscreteSize(864, 480, {{1, 24}, {1, 20}, {1, 15}, {1, 10}, {2, 15}, {1, 5}}),
                DiscreteSize(960, 720, {{1, 15}, {1, 10}, {2, 15}, {1, 5}}),
                DiscreteSize(1024, 576, {{1, 15}, {1, 10}, {2, 15}, {1, 5}}),
                DiscreteSize(1280, 720, {{1, 10}, {2, 15}, {1, 5}}),
                DiscreteSize(1600, 896, {{2, 15}, {1, 5}}),
                DiscreteSize(1920, 1080, {{1, 5}}),
                DiscreteSize(2304, 1296, {{1, 2}}),
                DiscreteSize(2304, 1536, {{1, 2}})};
  FakeFormat mjpg{V4L2_PIX_FMT_MJPEG, {}};
  mjpg.Sizes = {DiscreteSize(640, 480, all),  DiscreteSize(160, 90, all),   DiscreteSize(160, 120, all),  DiscreteSize(176, 144, all),
                DiscreteSize(320, 180, all),  DiscreteSize(320, 240, all),  DiscreteSize(352, 288, all),  DiscreteSize(432, 240, all),
                DiscreteSize(640, 360, all),  DiscreteSize(800, 448, all),  DiscreteSize(800, 600, all),  DiscreteSize(864, 480, all),
                DiscreteSize(960, 720, all),  DiscreteSize(1024, 576, all), DiscreteSize(1280, 720, all), DiscreteSize(1600, 896, all),
                DiscreteSize(1920, 1080, all)};
  return {yuyv, mjpg};
}

// After `v4l2-ctl --list-formats-ext` of a USB 2 HDMI grabber (MacroSilicon MS2109, 534d:2109).
std::vector<FakeFormat> FakeV4l2Device::HdmiDongle() {
  // MJPG is listed first, so AddNode starts such a node at MJPG 1920x1080 with interval 1/30. YUYV
  // offers a single slow rate at its large sizes.
  FakeFormat mjpg{V4L2_PIX_FMT_MJPEG, {}};
  mjpg.Sizes = {DiscreteSize(1920, 1080, {{1, 30}, {1, 25}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(1600, 1200, {{1, 30}, {1, 25}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(1360, 768, {{1, 30}, {1, 25}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(1280, 1024, {{1, 30}, {1, 25}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(1280, 960, {{1, 50}, {1, 30}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(1280, 720, {{1, 60}, {1, 50}, {1, 30}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(1024, 768, {{1, 60}, {1, 50}, {1, 30}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(800, 600, {{1, 60}, {1, 50}, {1, 30}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(720, 576, {{1, 60}, {1, 50}, {1, 30}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(720, 480, {{1, 60}, {1, 50}, {1, 30}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(640, 480, {{1, 60}, {1, 50}, {1, 30}, {1, 20}, {1, 10}, {1, 5}})};
  FakeFormat yuyv{V4L2_PIX_FMT_YUYV, {}};
  yuyv.Sizes = {DiscreteSize(1920, 1080, {{1, 5}}),          DiscreteSize(1600, 1200, {{1, 5}}),
                DiscreteSize(1360, 768, {{1, 8}}),           DiscreteSize(1280, 1024, {{1, 8}}),
                DiscreteSize(1280, 960, {{1, 8}}),           DiscreteSize(1280, 720, {{1, 10}}),
                DiscreteSize(1024, 768, {{1, 10}}),          DiscreteSize(800, 600, {{1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(720, 576, {{1, 25}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(720, 480, {{1, 30}, {1, 20}, {1, 10}, {1, 5}}),
                DiscreteSize(640, 480, {{1, 30}, {1, 20}, {1, 10}, {1, 5}})};
  return {mjpg, yuyv};
}

// A device with stepped sizes and a continuous rate range (like vivid's HDMI and S-Video inputs).
std::vector<FakeFormat> FakeV4l2Device::Stepwise() {
  // One stepwise size, shared by both formats. Width runs from 16 to 3840 and height from 16 to
  // 2160, each in steps of 2. The interval runs from 1/60 s to 1 s in steps of 1/600. Intervals
  // stays empty, so SetFormat keeps the Node's default of 1/30.
  FakeFormat::Size s;
  s.Range = v4l2_frmsize_stepwise{16, 3840, 2, 16, 2160, 2};
  s.IntervalRange = v4l2_frmival_stepwise{{1, 60}, {1, 1}, {1, 600}};
  return {FakeFormat{V4L2_PIX_FMT_YUYV, {s}}, FakeFormat{V4L2_PIX_FMT_NV12, {s}}};
}

// Builds class/video4linux/videoN as a symlink to the node's entry. For USB, the entry's device
// link points at the interface folder, named port + ":1.0". idVendor, idProduct and serial sit one
// level up, in the port folder. Platform nodes link to DevicePath. Virtual nodes have no device
// link and land under devices/virtual.
void FakeV4l2Device::WriteSysfs(int number, const FakeNodeSpec& spec) {
  const fs::path root(root_);
  const std::string name = "video" + std::to_string(number);
  const FakeSysfs& s = spec.Sysfs;
  fs::path device;
  switch (s.Kind) {
    case FakeSysfs::Bus::Usb: {
      const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb3" / s.Port;
      device = usb / (s.Port + ":1.0");
      WriteFile(usb / "idVendor", s.Vid);
      WriteFile(usb / "idProduct", s.Pid);
      if (!s.Serial.empty()) WriteFile(usb / "serial", s.Serial);
      WriteFile(device / "bInterfaceNumber", s.Interface);
      break;
    }
    case FakeSysfs::Bus::Platform: device = root / "devices" / s.DevicePath; break;
    case FakeSysfs::Bus::Virtual: break;
  }
  const fs::path entry = (device.empty() ? root / "devices/virtual" : device) / "video4linux" / name;
  fs::create_directories(entry);
  // uevent is written only when HasUevent is set, so readers can be exercised both with and
  // without it.
  if (s.HasUevent) WriteFile(entry / "uevent", "MAJOR=81\nMINOR=" + std::to_string(number) + "\nDEVNAME=" + name);
  WriteFile(entry / "index", std::to_string(s.Index));
  WriteFile(entry / "name", s.Name.empty() ? spec.Card : s.Name);
  if (!device.empty()) fs::create_directory_symlink(device, entry / "device");
  fs::create_directories(root / "class/video4linux");
  // create_directory_symlink throws on an existing path, so a class link left from an earlier node
  // of the same number is removed first.
  fs::remove(root / "class/video4linux" / name);
  fs::create_directory_symlink(entry, root / "class/video4linux" / name);
}

// WriteSysfs runs before mu_ is taken because it touches only the filesystem. insert_or_assign
// replaces an earlier node of the same number. Handles still holding the old one keep it alive
// through their shared_ptr and never see the new one.
void FakeV4l2Device::AddNode(int number, FakeNodeSpec spec) {
  WriteSysfs(number, spec);
  std::lock_guard lock(mu_);
  auto node = std::make_shared<Node>();
  node->Spec = std::move(spec);
  // The start format is the first format's first size, or the maximum of a range, passed through
  // SetFormat. This gives G_FMT an answer before any S_FMT. Without formats or sizes, Format stays
  // zeroed.
  if (!node->Spec.Formats.empty() && !node->Spec.Formats[0].Sizes.empty()) {
    v4l2_pix_format pix{};
    const auto& size = node->Spec.Formats[0].Sizes[0];
    pix.pixelformat = node->Spec.Formats[0].Fourcc;
    pix.width = size.Range ? size.Range->max_width : size.Width;
    pix.height = size.Range ? size.Range->max_height : size.Height;
    SetFormat(*node, pix);
  }
  nodes_.insert_or_assign(number, std::move(node));
  changed_.notify_all();
}

// The flag is set under the lock, and every handle is signalled, so pollers wake up. Their next
// ioctl then gets ENODEV, and Open skips the node. The node stays in nodes_ until AddNode replaces
// it.
void FakeV4l2Device::Unplug(int number) {
  {
    std::lock_guard lock(mu_);
    Node* node = Find(number);
    if (!node) return;
    node->Unplugged = true;
    Wake(*node);
    changed_.notify_all();
  }
  // Filesystem removal happens outside the lock. read_symlink returns an empty path on failure,
  // and then remove_all is skipped.
  std::error_code ec;
  const fs::path link = fs::path(root_) / "class/video4linux" / ("video" + std::to_string(number));
  const fs::path entry = fs::read_symlink(link, ec);
  fs::remove(link, ec);
  if (!entry.empty()) fs::remove_all(entry, ec);
}

FakeV4l2Device::Node* FakeV4l2Device::Find(int number) {
  auto it = nodes_.find(number);
  return it == nodes_.end() ? nullptr : it->second.get();
}

const FakeV4l2Device::Node* FakeV4l2Device::Find(int number) const {
  auto it = nodes_.find(number);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// Adds 1 to the eventfd counter, making the handle readable until Drain reads it back.
void FakeV4l2Device::Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One eventfd read returns and resets the whole counter, so a single Drain clears any number of
// Signals. On a zero counter the nonblocking read fails with EAGAIN instead of blocking.
void FakeV4l2Device::Drain(int fd) {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

// Signals every handle open on the node, owner or not.
void FakeV4l2Device::Wake(const Node& node) {
  for (const auto& [fd, handle_node] : handles_) {
    if (handle_node.get() == &node) Signal(fd);
  }
}

// The target is the queued buffer with the smallest Stamp, the one queued earliest, because QBUF
// draws stamps from the same counter. Data beyond the buffer's Length is cut off. bytesused lets a
// test report a different count than was copied. The buffer is then restamped so that DQBUF
// returns done buffers in delivery order.
bool FakeV4l2Device::Deliver(int number, std::span<const uint8_t> data, uint32_t flags,
                             std::optional<uint32_t> bytesused) {
  std::lock_guard lock(mu_);
  Node* node = Find(number);
  if (!node || node->Unplugged || !node->Streaming) return false;
  Buffer* target = nullptr;
  for (Buffer& b : node->Buffers) {
    if (b.State == Buffer::Where::Queued && (!target || b.Stamp < target->Stamp)) target = &b;
  }
  if (!target) return false;
  const size_t n = std::min<size_t>(data.size(), target->Length);
  if (copy_) std::memcpy(target->Memory.get(), data.data(), n);
  target->BytesUsed = bytesused.value_or(uint32_t(n));
  target->Flags = flags;
  target->State = Buffer::Where::Done;
  target->Stamp = ++node->Stamp;
  // Streaming implies buffers exist and an Owner was set by REQBUFS, so Owner is a live fd here.
  Signal(node->Owner);
  changed_.notify_all();
  return true;
}

void FakeV4l2Device::CopyFrames(bool copy) {
  std::lock_guard lock(mu_);
  copy_ = copy;
}

// The error sticks until it is cleared with 0. Only the queue owner is signalled, and only if
// there is one.
void FakeV4l2Device::FailStream(int number, int error) {
  std::lock_guard lock(mu_);
  if (Node* node = Find(number)) {
    node->StreamError = error;
    if (error && node->Owner >= 0) Signal(node->Owner);
  }
}

// Ioctl consults only the first stored fault whose request matches, so later entries for the same
// request wait their turn.
void FakeV4l2Device::FailNext(int number, unsigned long request, int error, int times, int after) {
  std::lock_guard lock(mu_);
  if (Node* node = Find(number)) node->Faults.push_back({request, error, times, after});
}

int FakeV4l2Device::OpenHandles() const {
  std::lock_guard lock(mu_);
  return int(handles_.size());
}

// Counts distinct addresses, so mapping the same buffer twice records a single entry.
int FakeV4l2Device::Mappings() const {
  std::lock_guard lock(mu_);
  return int(mappings_.size());
}

bool FakeV4l2Device::Streaming(int number) const {
  std::lock_guard lock(mu_);
  const Node* node = Find(number);
  return node && node->Streaming;
}

// Queued buffers on a node that is not streaming count as 0.
int FakeV4l2Device::QueuedBuffers(int number) const {
  std::lock_guard lock(mu_);
  const Node* node = Find(number);
  if (!node || !node->Streaming) return 0;
  int n = 0;
  for (const Buffer& b : node->Buffers) n += b.State == Buffer::Where::Queued;
  return n;
}

// The predicate is rechecked on every notify from Ioctl, Deliver, Close, AddNode and Unplug.
// Returns false after 60 s.
bool FakeV4l2Device::WaitQueued(int number, int n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    const Node* node = Find(number);
    if (!node || !node->Streaming) return false;
    int queued = 0;
    for (const Buffer& b : node->Buffers) queued += b.State == Buffer::Where::Queued;
    return queued >= n;
  });
}

// Asked is the raw S_PARM request, not the interval it snapped to.
v4l2_fract FakeV4l2Device::AskedInterval(int number) const {
  std::lock_guard lock(mu_);
  const Node* node = Find(number);
  return node ? node->Asked : v4l2_fract{0, 0};
}

v4l2_pix_format FakeV4l2Device::CurrentFormat(int number) const {
  std::lock_guard lock(mu_);
  const Node* node = Find(number);
  return node ? node->Format : v4l2_pix_format{};
}

int FakeV4l2Device::Opens(int number) const {
  std::lock_guard lock(mu_);
  const Node* node = Find(number);
  return node ? node->Opens : 0;
}

// Finds the node by comparing Path(number) with path; flags are ignored. Opens counts every
// attempt, including those failing with OpenErrno. A real nonblocking eventfd gives each handle a
// unique fd that poll() understands. An unknown or unplugged path gets ENOENT.
int FakeV4l2Device::Open(const std::string& path, int) {
  std::lock_guard lock(mu_);
  for (auto& [number, node] : nodes_) {
    if (Path(number) != path || node->Unplugged) continue;
    ++node->Opens;
    if (node->Spec.OpenErrno) return Fail(node->Spec.OpenErrno);
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    handles_[fd] = node;
    return fd;
  }
  return Fail(ENOENT);
}

// Closing the queue owner stops streaming and frees the buffers, after which another handle may
// call REQBUFS. Closing any other handle leaves the queue untouched.
int FakeV4l2Device::Close(int fd) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) return Fail(EBADF);
  Node& node = *it->second;
  if (node.Owner == fd) ReleaseQueue(node);
  handles_.erase(it);
  ::close(fd);
  changed_.notify_all();
  return 0;
}

void FakeV4l2Device::ReleaseQueue(Node& node) {
  node.Streaming = false;
  node.Owner = -1;
  node.Buffers.clear();  // memory still mapped is a fault of the caller; ASan sees a late read
}

// No real mapping is made; the call returns a pointer into the Buffer's own memory. The offset
// must be an exact multiple of kOffsetStep and name an existing buffer, for example 2 MiB for
// buffer 2. length must not exceed that buffer's Length. prot and flags are ignored.
void* FakeV4l2Device::Mmap(size_t length, int, int, int fd, off_t offset) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) return (errno = EBADF, MAP_FAILED);
  Node& node = *it->second;
  if (node.Unplugged) return (errno = ENODEV, MAP_FAILED);
  const size_t index = size_t(offset / kOffsetStep);
  if (offset % kOffsetStep != 0 || index >= node.Buffers.size() || length > node.Buffers[index].Length) {
    return (errno = EINVAL, MAP_FAILED);
  }
  void* address = node.Buffers[index].Memory.get();
  // Mapping the same buffer again overwrites the recorded length.
  mappings_[address] = length;
  return address;
}

// Only the address is checked and length is ignored; an address Mmap never returned gets EINVAL.
int FakeV4l2Device::Munmap(void* address, size_t) {
  std::lock_guard lock(mu_);
  if (mappings_.erase(address) == 0) return Fail(EINVAL);
  return 0;
}

void FakeV4l2Device::HoldNext(int number, unsigned long request, int times) {
  std::lock_guard lock(mu_);
  // The comma sets both fields, so a later call replaces any earlier hold on the node.
  if (Node* node = Find(number)) node->HoldRequest = request, node->HoldTimes = times;
}

bool FakeV4l2Device::WaitHeld() const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
}

// Every held call waits on the same flag, so one release frees all of them at once.
void FakeV4l2Device::ReleaseHeld() {
  std::lock_guard lock(mu_);
  held_ = false;
  changed_.notify_all();
}

// The order is: handle lookup, hold, unplug check, scripted faults, then Dispatch. A held call
// waits with mu_ released, so the test may unplug or close meanwhile. Because the unplug check
// comes after the hold, a call released after Unplug gets ENODEV.
int FakeV4l2Device::Ioctl(int fd, unsigned long request, void* arg) {
  std::unique_lock lock(mu_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) return Fail(EBADF);
  const std::shared_ptr<Node> held_node = it->second;  // the handle may close while this call waits
  Node& node = *held_node;
  if (node.HoldTimes > 0 && node.HoldRequest == request) {
    --node.HoldTimes;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }
  if (node.Unplugged) return Fail(ENODEV);
  // While After is positive, each matching call decrements it and proceeds normally. Example:
  // FailNext(n, VIDIOC_DQBUF, EIO, 2, 1) lets one DQBUF through, fails the next two with EIO, and
  // then erases the entry. Times of 0 or less still fails once.
  for (auto f = node.Faults.begin(); f != node.Faults.end(); ++f) {
    if (f->Request != request) continue;
    if (f->After > 0) {
      --f->After;
      break;
    }
    const int error = f->Error;
    // erase invalidates f, but the return follows at once, so the loop never advances it.
    if (--f->Times <= 0) node.Faults.erase(f);
    return Fail(error);
  }
  const int rc = Dispatch(node, fd, request, arg);
  changed_.notify_all();
  return rc;
}

// When two formats share the code, the last one wins; an unknown code falls back to the first
// format. Each size offers a candidate: the exact discrete size, or the asked size snapped into
// the range. The candidate nearest by |dw|+|dh| wins, and ties keep the earlier one. Example,
// UvcWebcam YUYV asked at 1000x700: 960x720 scores 60 and 1024x576 scores 148, so 960x720 wins.
// Its pitch is 1920 plus PitchPadding, and its interval becomes {1, 15}.
void FakeV4l2Device::SetFormat(Node& node, v4l2_pix_format& pix) {
  const FakeFormat* format = nullptr;
  for (const auto& f : node.Spec.Formats) {
    if (f.Fourcc == pix.pixelformat) format = &f;
  }
  if (!format) format = &node.Spec.Formats.front();  // drivers answer with a format they have
  // The listed size nearest to the asked one.
  uint32_t w = 0, h = 0;
  // Any real distance beats UINT64_MAX, so the first size always sets w and h. With no sizes at
  // all, both stay 0.
  uint64_t best = UINT64_MAX;
  for (const auto& s : format->Sizes) {
    uint32_t cw = s.Width, ch = s.Height;
    if (s.Range) {
      const auto& r = *s.Range;
      cw = Snap(pix.width, r.min_width, r.max_width, s.Continuous ? 1 : r.step_width);
      ch = Snap(pix.height, r.min_height, r.max_height, s.Continuous ? 1 : r.step_height);
    }
    const uint64_t d = uint64_t(std::abs(int64_t(cw) - pix.width)) + uint64_t(std::abs(int64_t(ch) - pix.height));
    if (d < best) best = d, w = cw, h = ch;
  }
  // The reported code may be SubstituteFourcc, while sizes and intervals still come from the
  // matched format.
  const uint32_t fourcc = node.Spec.SubstituteFourcc ? node.Spec.SubstituteFourcc : format->Fourcc;
  // Clearing pix drops whatever else the caller filled in, so only the fields set below are
  // written back.
  pix = {};
  pix.width = w;
  pix.height = h;
  pix.pixelformat = fourcc;
  pix.field = V4L2_FIELD_NONE;
  if (Raw(fourcc)) {
    pix.bytesperline = Pitch(fourcc, w) + node.Spec.PitchPadding;
    pix.sizeimage = pix.bytesperline * Rows(fourcc, h);
  } else {
    pix.bytesperline = 0;
    // Compressed codes report no pitch and a worst-case image of two bytes per pixel.
    pix.sizeimage = w * h * 2;
  }
  node.Format = pix;
  // The rate snaps to the new size's list.
  if (const FakeFormat::Size* size = FindSize(*format, w, h); size && !size->Intervals.empty()) {
    node.Interval = size->Intervals.front();
  }
}

// foreign means another handle owns the queue. Queries such as QUERYCAP, the ENUM requests, G_FMT
// and G_PARM work from any handle, while requests that change the queue or format get EBUSY.
// Unknown requests get ENOTTY.
int FakeV4l2Device::Dispatch(Node& node, int fd, unsigned long request, void* arg) {
  const bool foreign = node.Owner >= 0 && node.Owner != fd;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      *cap = {};
      // Copying at most size - 1 bytes into the zeroed struct leaves a terminating zero.
      std::strncpy(reinterpret_cast<char*>(cap->driver), "fake", sizeof cap->driver - 1);
      std::memcpy(cap->card, node.Spec.Card.data(), std::min(node.Spec.Card.size(), sizeof cap->card));
      // With DeviceCaps, capabilities gains V4L2_CAP_DEVICE_CAPS and device_caps repeats Caps.
      // Without it, device_caps is 0 and capabilities alone carries Caps.
      cap->capabilities = node.Spec.Caps | (node.Spec.DeviceCaps ? V4L2_CAP_DEVICE_CAPS : 0);
      cap->device_caps = node.Spec.DeviceCaps ? node.Spec.Caps : 0;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      // An index past the list returns EINVAL, which is how callers know the enumeration has
      // ended.
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= node.Spec.Formats.size()) return Fail(EINVAL);
      f->pixelformat = node.Spec.Formats[f->index].Fourcc;
      f->flags = Raw(f->pixelformat) ? 0 : V4L2_FMT_FLAG_COMPRESSED;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* s = static_cast<v4l2_frmsizeenum*>(arg);
      for (const auto& f : node.Spec.Formats) {
        if (f.Fourcc != s->pixel_format) continue;
        if (s->index >= f.Sizes.size()) return Fail(EINVAL);
        const auto& size = f.Sizes[s->index];
        if (size.Range) {
          // A range is reported as a single entry, so only index 0 is valid for it.
          if (s->index != 0) return Fail(EINVAL);
          s->type = size.Continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
          s->stepwise = *size.Range;
        } else {
          s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          s->discrete = {size.Width, size.Height};
        }
        return 0;
      }
      return Fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* e = static_cast<v4l2_frmivalenum*>(arg);
      for (const auto& f : node.Spec.Formats) {
        if (f.Fourcc != e->pixel_format) continue;
        // FindSize lets any width and height inside a range match, and a range of intervals is
        // reported as the single entry at index 0.
        const FakeFormat::Size* size = FindSize(f, e->width, e->height);
        if (!size) return Fail(EINVAL);
        if (size->IntervalRange) {
          if (e->index != 0) return Fail(EINVAL);
          e->type = V4L2_FRMIVAL_TYPE_STEPWISE;
          e->stepwise = *size->IntervalRange;
          return 0;
        }
        if (e->index >= size->Intervals.size()) return Fail(EINVAL);
        e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        e->discrete = size->Intervals[e->index];
        return 0;
      }
      return Fail(EINVAL);
    }
    case VIDIOC_G_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      f->fmt.pix = node.Format;
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      // Even the owner is refused while buffers exist. It must first release them with REQBUFS
      // count 0.
      if (foreign || node.Streaming || !node.Buffers.empty()) return Fail(EBUSY);
      SetFormat(node, f->fmt.pix);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      // Asked keeps the raw request. With TimePerFrame, a range clamps the request by seconds to
      // min or max, but a value in between is kept unstepped. A discrete list picks the nearest
      // interval in seconds, ties keeping the earlier one. Example: {1, 25} on UvcWebcam 640x480
      // gives {1, 24}, because 0.0017 beats 0.0067. S_PARM is accepted even while streaming.
      if (request == VIDIOC_S_PARM) {
        if (foreign) return Fail(EBUSY);
        node.Asked = p->parm.capture.timeperframe;
        if (node.Spec.TimePerFrame) {
          const FakeFormat::Size* size = nullptr;
          for (const auto& f : node.Spec.Formats) {
            if (f.Fourcc == node.Format.pixelformat) size = FindSize(f, node.Format.width, node.Format.height);
          }
          const double want = Seconds(node.Asked);
          if (size && size->IntervalRange) {
            const auto& r = *size->IntervalRange;
            // Example on Stepwise: {1, 120} is faster than 1/60 and becomes {1, 60}; {2, 1} is
            // slower than 1 s and becomes {1, 1}.
            node.Interval = want <= Seconds(r.min) ? r.min : want >= Seconds(r.max) ? r.max : node.Asked;
          } else if (size) {
            double best = 1e18;
            for (const auto& i : size->Intervals) {
              if (std::abs(Seconds(i) - want) < best) best = std::abs(Seconds(i) - want), node.Interval = i;
            }
          }
        }
      }
      p->parm.capture = {};
      p->parm.capture.capability = node.Spec.TimePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
      // Without TimePerFrame the reply reports no capability and timeperframe 0/0, whatever was
      // asked.
      p->parm.capture.timeperframe = node.Spec.TimePerFrame ? node.Interval : v4l2_fract{0, 0};
      p->parm.capture.readbuffers = 2;
      return 0;
    }
    // Only MMAP is supported. Existing buffers are always dropped, and count 0 also gives up
    // ownership. Buffers are sized from the current sizeimage, and all allocation happens here
    // rather than on the frame path. The caller becomes Owner.
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
      if (foreign || node.Streaming) return Fail(EBUSY);
      node.Buffers.clear();
      if (r->count == 0) {
        node.Owner = -1;
        return 0;
      }
      // The count is written back, so asking for 8 with the default MaxBuffers of 4 returns 4.
      r->count = std::min(r->count, node.Spec.MaxBuffers);
      for (uint32_t i = 0; i < r->count; ++i) {
        Buffer b;
        b.Length = node.Format.sizeimage;
        b.Memory = std::make_unique<uint8_t[]>(b.Length);
        node.Buffers.push_back(std::move(b));
      }
      node.Owner = fd;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
      if (foreign) return Fail(EBUSY);
      // StreamError is checked first, so a failed stream reports its error even after STREAMOFF.
      // The done buffer with the smallest Stamp goes to the app, and EAGAIN means none is done
      // yet. The eventfd is drained only once no done buffer is left, so poll() stays readable
      // while frames wait.
      if (request == VIDIOC_DQBUF) {
        if (node.StreamError) return Fail(node.StreamError);
        if (!node.Streaming) return Fail(EINVAL);
        Buffer* done = nullptr;
        for (Buffer& candidate : node.Buffers) {
          if (candidate.State == Buffer::Where::Done && (!done || candidate.Stamp < done->Stamp)) done = &candidate;
        }
        if (!done) return Fail(EAGAIN);
        done->State = Buffer::Where::App;
        b->index = uint32_t(done - node.Buffers.data());
        b->bytesused = done->BytesUsed;
        b->flags = done->Flags | V4L2_BUF_FLAG_MAPPED;
        b->length = done->Length;
        // The same offset Mmap decodes back into this index.
        b->m.offset = uint32_t(b->index * kOffsetStep);
        b->field = V4L2_FIELD_NONE;
        bool more = false;
        for (const Buffer& other : node.Buffers) more |= other.State == Buffer::Where::Done;
        if (!more) Drain(fd);
        return 0;
      }
      if (b->index >= node.Buffers.size()) return Fail(EINVAL);
      Buffer& buffer = node.Buffers[b->index];
      // Only a buffer the app holds may be queued: fresh from REQBUFS, just dequeued, or returned
      // by STREAMOFF. Queuing it twice gives EINVAL. Queuing before STREAMON is allowed.
      if (request == VIDIOC_QBUF) {
        if (buffer.State != Buffer::Where::App) return Fail(EINVAL);
        buffer.State = Buffer::Where::Queued;
        buffer.Stamp = ++node.Stamp;
        return 0;
      }
      b->length = buffer.Length;
      b->m.offset = uint32_t(b->index * kOffsetStep);
      // QUERYBUF reports the QUEUED flag and nothing else.
      b->flags = buffer.State == Buffer::Where::Queued ? V4L2_BUF_FLAG_QUEUED : 0;
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (foreign) return Fail(EBUSY);
      if (request == VIDIOC_STREAMON) {
        // STREAMON needs buffers but leaves their states alone, so frames only land in buffers
        // already queued.
        if (node.Buffers.empty()) return Fail(EINVAL);
        node.Streaming = true;
        return 0;
      }
      // STREAMOFF returns every buffer to the app, dropping frames that were done but not
      // dequeued. It drains the eventfd and does not clear StreamError.
      node.Streaming = false;
      for (Buffer& b : node.Buffers) b.State = Buffer::Where::App;
      Drain(fd);
      return 0;
    }
    default: return Fail(ENOTTY);
  }
}

}  // namespace brenic::engine::capture::testing
