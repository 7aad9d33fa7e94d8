// The camera module's binary interface: what the host (and the engine, for the four Vcam exports)
// may rely on when it dlopens BrenicVCam.so. C++ abstract classes under the Itanium ABI with our
// own 16-byte interface ids, reference counting and a query operation; every call is noexcept and
// answers a result code (negative = failure) or a plain value, so nothing raises across the
// library boundary. Arguments are POD; no overloads, so the vtable order is the declaration order
// and never changes.
//
// Ownership: QueryInterface and every call that hands out an object add one reference that the
// caller releases. An event's object belongs to whoever takes the event. A sample's token is the
// one given to RequestSample (the sample holds its own reference).
// Threads: every object may be called from any thread; GetEvent(kWait) blocks only its caller.
#pragma once

#include <cstdint>
#include <cstring>

namespace brenic::vcam {

struct Guid {
  uint8_t Bytes[16];
  friend bool operator==(const Guid& a, const Guid& b) { return std::memcmp(a.Bytes, b.Bytes, 16) == 0; }
};

// Result codes (the designed numbers, kept so that logs read the same on every platform).
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFalse = 1;
inline constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);
inline constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kNoAggregation = static_cast<int32_t>(0x80040110);
inline constexpr int32_t kClassNotAvailable = static_cast<int32_t>(0x80040111);
inline constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000E);
inline constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
inline constexpr int32_t kNoEventsAvailable = static_cast<int32_t>(0xC00D3E80);
inline constexpr int32_t kInvalidStateTransition = static_cast<int32_t>(0xC00D3E82);
inline constexpr int32_t kShutdown = static_cast<int32_t>(0xC00D3E85);
inline constexpr int32_t kWrongState = static_cast<int32_t>(0xC00D3E9B);
// A system error number as a result code.
constexpr int32_t ErrnoResult(int error) { return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu)); }

// Event types.
inline constexpr uint32_t kEventSourceStarted = 201;
inline constexpr uint32_t kEventStreamStarted = 202;
inline constexpr uint32_t kEventNewStream = 205;
inline constexpr uint32_t kEventUpdatedStream = 206;
inline constexpr uint32_t kEventSourceStopped = 207;
inline constexpr uint32_t kEventStreamStopped = 208;
inline constexpr uint32_t kEventStreamPaused = 210;
inline constexpr uint32_t kEventMediaSample = 213;

// Stream states.
inline constexpr uint32_t kStreamStopped = 0;
inline constexpr uint32_t kStreamPaused = 1;
inline constexpr uint32_t kStreamRunning = 2;

// GetEvent flags.
inline constexpr uint32_t kWait = 0;
inline constexpr uint32_t kNoWait = 1;

inline constexpr uint32_t kCharacteristicLive = 1;

class IUnknown;

struct VcamEvent {
  uint32_t Type;
  int32_t Status;
  uint64_t Value;
  IUnknown* Object;  // null or one reference for the receiver
};

// One offered picture format: NV12, progressive, square pixels, BT.709 limited range.
struct VcamMediaType {
  uint32_t Width;
  uint32_t Height;
  uint32_t FpsNumerator;
  uint32_t FpsDenominator;
  uint32_t FourCc;      // 'NV12'
  uint32_t Stride;      // bytes of a luma row
  uint32_t SampleSize;  // bytes of a picture
  uint32_t NominalRange;  // 2: 16..235
  uint32_t Matrix;        // 1: BT.709
  uint32_t Transfer;      // 5: BT.709
  uint32_t Primaries;     // 2: BT.709
};

class IUnknown {
 public:
  virtual int32_t QueryInterface(const Guid& iid, void** out) noexcept = 0;
  virtual uint32_t AddRef() noexcept = 0;
  virtual uint32_t Release() noexcept = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual int32_t CreateInstance(IUnknown* outer, const Guid& iid, void** out) noexcept = 0;
  virtual int32_t LockServer(int32_t lock) noexcept = 0;

 protected:
  ~IClassFactory() = default;
};

class IActivate : public IUnknown {
 public:
  virtual int32_t ActivateObject(const Guid& iid, void** out) noexcept = 0;
  virtual int32_t ShutdownObject() noexcept = 0;
  virtual int32_t DetachObject() noexcept = 0;

 protected:
  ~IActivate() = default;
};

class IMediaSource : public IUnknown {
 public:
  // flags: kWait blocks until an event or shut-down; kNoWait answers kNoEventsAvailable.
  virtual int32_t GetEvent(uint32_t flags, VcamEvent* out) noexcept = 0;
  // object: may be null; the queue takes its own reference.
  virtual int32_t QueueEvent(uint32_t type, int32_t status, uint64_t value, IUnknown* object) noexcept = 0;
  virtual int32_t GetCharacteristics(uint32_t* out) noexcept = 0;
  // Copies up to capacity types in order; count gets the number offered.
  virtual int32_t GetMediaTypes(VcamMediaType* types, uint32_t capacity, uint32_t* count) noexcept = 0;
  virtual int32_t SetCurrentType(uint32_t index) noexcept = 0;
  // mask: bit 0 selects the one stream; an empty mask is kInvalidArg.
  virtual int32_t Start(uint32_t stream_mask) noexcept = 0;
  virtual int32_t Stop() noexcept = 0;
  virtual int32_t Pause() noexcept = 0;
  virtual int32_t Shutdown() noexcept = 0;

 protected:
  ~IMediaSource() = default;
};

class IMediaStream : public IUnknown {
 public:
  virtual int32_t GetEvent(uint32_t flags, VcamEvent* out) noexcept = 0;
  virtual int32_t QueueEvent(uint32_t type, int32_t status, uint64_t value, IUnknown* object) noexcept = 0;
  virtual int32_t GetMediaSource(IMediaSource** out) noexcept = 0;
  // token: may be null; the stream holds a reference until the sample is delivered or dropped.
  virtual int32_t RequestSample(IUnknown* token) noexcept = 0;
  virtual int32_t SetStreamState(uint32_t state) noexcept = 0;
  virtual int32_t GetStreamState(uint32_t* out) noexcept = 0;

 protected:
  ~IMediaStream() = default;
};

// One NV12 picture: luma rows then interleaved chroma rows, stride = width.
class ISample : public IUnknown {
 public:
  virtual const uint8_t* Data() noexcept = 0;
  virtual uint32_t Length() noexcept = 0;
  virtual int64_t Time() noexcept = 0;      // 100-ns units of CLOCK_MONOTONIC, at delivery
  virtual int64_t Duration() noexcept = 0;  // 100-ns units
  virtual IUnknown* Token() noexcept = 0;   // borrowed

 protected:
  ~ISample() = default;
};

// Interface and class ids.
inline constexpr Guid kIidUnknown{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIidClassFactory{{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIidActivate{{0x7F, 0xEE, 0x9E, 0x9A, 0x4E, 0x5C, 0x4A, 0x1B, 0x9B, 0x31, 0x5A, 0x50, 0x1C, 0x11, 0xA1, 0x01}};
inline constexpr Guid kIidMediaSource{{0x7F, 0xEE, 0x9E, 0x9A, 0x4E, 0x5C, 0x4A, 0x1B, 0x9B, 0x31, 0x5A, 0x50, 0x1C, 0x11, 0xA1, 0x02}};
inline constexpr Guid kIidMediaStream{{0x7F, 0xEE, 0x9E, 0x9A, 0x4E, 0x5C, 0x4A, 0x1B, 0x9B, 0x31, 0x5A, 0x50, 0x1C, 0x11, 0xA1, 0x03}};
inline constexpr Guid kIidSample{{0x7F, 0xEE, 0x9E, 0x9A, 0x4E, 0x5C, 0x4A, 0x1B, 0x9B, 0x31, 0x5A, 0x50, 0x1C, 0x11, 0xA1, 0x04}};
// The camera's class: {3C8A6E51-2B94-4F0D-A6C7-91E4D2B05F18}.
inline constexpr Guid kClsidCamera{{0x3C, 0x8A, 0x6E, 0x51, 0x2B, 0x94, 0x4F, 0x0D, 0xA6, 0xC7, 0x91, 0xE4, 0xD2, 0xB0, 0x5F, 0x18}};
inline constexpr const char* kClsidCameraText = "{3C8A6E51-2B94-4F0D-A6C7-91E4D2B05F18}";
inline constexpr const char* kCameraName = "Brenic Live Camera";

// The exports, as the host and the engine bind them with dlsym.
using DllGetClassObjectFn = int32_t (*)(const Guid* clsid, const Guid* iid, void** out);
using DllCanUnloadNowFn = int32_t (*)();
using DllRegisterServerFn = int32_t (*)();
using DllUnregisterServerFn = int32_t (*)();
using VcamInstallFn = int32_t (*)();
using VcamRemoveFn = int32_t (*)();
using VcamRegisteredFn = int32_t (*)(char* buffer, int32_t capacity);  // UTF-8 bytes with terminator
using VcamSupportedFn = int32_t (*)();
// Why the calling thread's last VcamInstall or VcamRemove failed; 1 with the text, 0 after a success.
using VcamLastErrorFn = int32_t (*)(char* buffer, int32_t capacity);

}  // namespace brenic::vcam
