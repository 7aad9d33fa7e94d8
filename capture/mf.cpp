#include "capture/mf.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "capture/v4l2_error.h"
#include "core/rational.h"

namespace brenic::engine::capture {

namespace {

__extension__ typedef __int128 Int128;

int32_t Side(uint32_t v) {
  return v > uint32_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max() : int32_t(v);
}

// a - b for fractions, as a fraction with a positive denominator (denominators non-zero).
struct Fraction {
  Int128 Num, Den;
};
Fraction Sub(const v4l2_fract& a, const v4l2_fract& b) {
  return {Int128(a.numerator) * b.denominator - Int128(b.numerator) * a.denominator,
          Int128(a.denominator) * b.denominator};
}

// True when value lies in [min, max] and on min + k * step (a zero step counts as any value).
bool InRange(const v4l2_fract& value, const v4l2_frmival_stepwise& range) {
  if (value.denominator == 0 || range.min.denominator == 0 || range.max.denominator == 0) return false;
  const Fraction from_min = Sub(value, range.min), to_max = Sub(range.max, value);
  if (from_min.Num < 0 || to_max.Num < 0) return false;
  if (range.step.numerator == 0 || range.step.denominator == 0) return true;
  // (from_min / step) must be whole: from_min.Num * step.den divisible by from_min.Den * step.num.
  return (from_min.Num * range.step.denominator) % (from_min.Den * range.step.numerator) == 0;
}

bool SideInRange(int32_t value, uint32_t min, uint32_t max, uint32_t step) {
  if (value <= 0 || uint32_t(value) < min || uint32_t(value) > max) return false;
  return step <= 1 || (uint32_t(value) - min) % step == 0;
}

// ioctl that reports the end of a list (EINVAL) as false and any other failure as V4l2Error.
bool Next(V4l2Io& io, int fd, unsigned long request, void* arg, const char* what) {
  if (io.Ioctl(fd, request, arg) == 0) return true;
  if (errno == EINVAL) return false;
  V4l2Error::Throw(what);
}

void AddRates(V4l2Io& io, int fd, uint32_t fourcc, int32_t width, int32_t height, std::vector<DeviceMode>& modes,
              const std::optional<MF::Wish>& wish) {
  const auto add = [&](double rate) {
    modes.push_back({fourcc, width, height, rate, static_cast<int32_t>(modes.size())});
  };
  for (uint32_t i = 0;; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = fourcc;
    e.width = uint32_t(width);
    e.height = uint32_t(height);
    const int rc = io.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e);
    if (rc != 0) {
      // No interval list at all (old drivers): the size is offered with an unknown rate.
      if (i == 0 && (errno == EINVAL || errno == ENOTTY)) add(0);
      if (errno == EINVAL || (i == 0 && errno == ENOTTY)) return;
      V4l2Error::Throw("VIDIOC_ENUM_FRAMEINTERVALS");
    }
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      add(MF::Rate(e.discrete));
      continue;
    }
    // A range: its fastest and slowest rate, and the wished rate when the range holds it.
    add(MF::Rate(e.stepwise.min));
    add(MF::Rate(e.stepwise.max));
    if (wish && wish->Rate > 0) {
      const Rational fps = Rational::Fps(wish->Rate);
      const v4l2_fract interval{uint32_t(fps.Den), uint32_t(fps.Num)};
      if (fps.Num > 0 && InRange(interval, e.stepwise)) add(MF::Rate(interval));
    }
    return;
  }
}

}  // namespace

std::string MF::SubtypeName(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12: return "NV12";
    case V4L2_PIX_FMT_YUYV: return "YUY2";
    case V4L2_PIX_FMT_UYVY: return "UYVY";
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return "MJPG";
    case V4L2_PIX_FMT_H264: return "H264";
    case V4L2_PIX_FMT_HEVC: return "HEVC";
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_BGR32: return "RGB32";
    default: break;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-0010-8000-00aa00389b71", fourcc);
  return text;
}

int MF::Rank(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12: return 0;
    case V4L2_PIX_FMT_YUYV: return 1;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return 2;
    default: return 3;
  }
}

bool MF::IsJpeg(uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG; }

double MF::Rate(const v4l2_fract& interval) {
  return interval.numerator == 0 ? 0.0 : double(interval.denominator) / double(interval.numerator);
}

void MF::NativeTypes(V4l2Io& io, int fd, std::vector<DeviceMode>& modes, const std::optional<Wish>& wish) {
  for (uint32_t f = 0;; ++f) {
    v4l2_fmtdesc format{};
    format.index = f;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!Next(io, fd, VIDIOC_ENUM_FMT, &format, "VIDIOC_ENUM_FMT")) return;
    const uint32_t fourcc = format.pixelformat;
    for (uint32_t s = 0;; ++s) {
      v4l2_frmsizeenum size{};
      size.index = s;
      size.pixel_format = fourcc;
      if (!Next(io, fd, VIDIOC_ENUM_FRAMESIZES, &size, "VIDIOC_ENUM_FRAMESIZES")) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        AddRates(io, fd, fourcc, Side(size.discrete.width), Side(size.discrete.height), modes, wish);
        continue;
      }
      // A range: the smallest and largest size, and the wished size when the range holds it.
      const v4l2_frmsize_stepwise& r = size.stepwise;
      AddRates(io, fd, fourcc, Side(r.min_width), Side(r.min_height), modes, wish);
      AddRates(io, fd, fourcc, Side(r.max_width), Side(r.max_height), modes, wish);
      if (wish && SideInRange(wish->Width, r.min_width, r.max_width, r.step_width) &&
          SideInRange(wish->Height, r.min_height, r.max_height, r.step_height)) {
        AddRates(io, fd, fourcc, wish->Width, wish->Height, modes, wish);
      }
      break;
    }
  }
}

}  // namespace brenic::engine::capture
