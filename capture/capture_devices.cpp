/*
 * Lists the machine's V4L2 capture cameras by walking the sysfs video4linux entries in numeric
 * order, opening each device node through the seam and keeping only capture-and-stream nodes. For
 * each entry, Nodes takes the device path from uevent, builds a link from the sysfs device tree
 * (USB ids with serial or port, else the device path) and a short id from that link, then asks for
 * capabilities and, if wanted, modes. List only strips the device paths. Index is the position in
 * the result, set as nodes are appended, so skipped entries leave no gaps.
 */
#include "capture/capture_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>

#include "capture/mf.h"
#include "capture/real_v4l2_io.h"
#include "capture/v4l2_error.h"
#include "capture/v4l2_fd.h"
#include "platform/base/ascii.h"
#include "platform/base/utf8.h"

namespace brenic::engine::capture {

namespace {

namespace fs = std::filesystem;

// A node with any of these roles is left out even when it also captures.
constexpr uint32_t kOtherRoles = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M |
                                 V4L2_CAP_VIDEO_M2M_MPLANE;

// A small sysfs attribute, trimmed; none when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::string(platform::TrimAscii(text.str()));
}

// Only these characters go into a link, so no device text can change its shape.
std::string Keep(std::string_view text, bool hex_only) {
  std::string out;
  for (char c : text) {
    const char lower = platform::AsciiLower(c);
    const bool hex = (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
    const bool plain = (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z') || c == '.' || c == '_' || c == '-';
    if (hex_only ? hex : plain) out += hex_only ? lower : c;
  }
  return out;
}

std::string Link(const fs::path& root, const fs::path& entry, int index) {
  const std::string tail = "#video-index" + std::to_string(index);
  std::error_code ec;
  // No resolvable device link means a virtual node, named after the entry alone.
  const fs::path device = fs::canonical(entry / "device", ec);
  if (ec) return "v4l2#virtual/" + entry.filename().string() + tail;
  // The USB device holding idVendor/idProduct is the parent of the interface that holds
  // bInterfaceNumber; all three must be read, else the generic form follows.
  const fs::path parent = device.parent_path();
  const auto vid = ReadAttribute(parent / "idVendor"), pid = ReadAttribute(parent / "idProduct");
  const auto interface = ReadAttribute(device / "bInterfaceNumber");
  if (vid && pid && interface) {
    std::string where = Keep(ReadAttribute(parent / "serial").value_or(""), false);
    if (where.empty()) where = "port-" + Keep(parent.filename().string(), false);
    return "usb#vid_" + Keep(*vid, true) + "&pid_" + Keep(*pid, true) + "&mi_" + Keep(*interface, true) + "#" +
           where + tail;
  }
  const fs::path devices = fs::canonical(root / "devices", ec);
  fs::path relative = ec ? device.filename() : device.lexically_relative(devices);
  // A device outside <root>/devices would begin with "..", so only its last component is kept.
  if (relative.empty() || *relative.begin() == "..") relative = device.filename();
  std::string path;
  for (const fs::path& part : relative) {
    if (!path.empty()) path += '/';
    for (char c : part.string()) {
      const bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '.' || c == '_' || c == '-' || c == ':' || c == '+';
      // Other characters become '_', so the link keeps its '#'-separated shape.
      path += safe ? c : '_';
    }
  }
  return "v4l2#" + path + tail;
}

struct Entry {
  long number;
  fs::path path;
};

std::vector<Entry> ClassEntries(const fs::path& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return entries;  // no V4L2 device or no V4L2 at all
    throw std::system_error(ec, "cannot read " + folder.string());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw std::system_error(ec, "cannot read " + folder.string());
    const std::string name = it->path().filename().string();
    // Only "video" followed by 1 to 9 digits; nine digits keep std::stol within the range of a
    // 32-bit long.
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
    const std::string digits = name.substr(5);
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    entries.push_back({std::stol(digits), it->path()});
  }
  // Numeric, so video10 sorts after video2.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
  return entries;
}

std::string DevicePath(const fs::path& entry) {
  std::string name = entry.filename().string();
  if (const auto uevent = ReadAttribute(entry / "uevent")) {
    std::istringstream lines(*uevent);
    for (std::string line; std::getline(lines, line);) {
      // The last DEVNAME line wins; a relative name gets "/dev/" in front (DEVNAME=video0 gives
      // "/dev/video0").
      if (line.rfind("DEVNAME=", 0) == 0) name = std::string(platform::TrimAscii(line.substr(8)));
    }
  }
  return name.empty() || name.front() == '/' ? name : "/dev/" + name;
}

std::string CardName(const char* card, size_t size) {
  // The card field is a fixed-size array that may lack a terminator, so strnlen bounds it.
  const std::string_view text(card, strnlen(card, size));
  const std::string name = platform::SanitizeUtf8(platform::TrimAscii(text));
  return name.empty() ? "camera" : name;
}

}  // namespace

std::vector<CaptureDeviceInfo> CaptureDevices::List(bool with_modes) {
  return List(*RealV4l2Io::Instance(), with_modes);
}

std::vector<CaptureDeviceInfo> CaptureDevices::List(V4l2Io& io, bool with_modes) {
  std::vector<CaptureDeviceInfo> list;
  for (Node& node : Nodes(io, with_modes)) list.push_back(std::move(node.Info));
  return list;
}

std::vector<CaptureDevices::Node> CaptureDevices::Nodes(V4l2Io& io, bool with_modes) {
  const fs::path root(io.SysfsRoot());
  std::vector<Node> nodes;
  for (const Entry& entry : ClassEntries(root / "class" / "video4linux")) {
    std::error_code ec;
    if (!fs::exists(entry.path, ec)) continue;  // unplugged while listing
    const int sysfs_index = [&] {
      const auto text = ReadAttribute(entry.path / "index");
      try {
        // A missing or unparsable index counts as 0, so such a node is treated as its device's
        // first.
        return text ? std::stoi(*text) : 0;
      } catch (const std::exception&) {
        return 0;
      }
    }();
    Node node;
    node.Path = DevicePath(entry.path);
    node.Info.Link = Link(root, entry.path, sysfs_index);
    node.Info.Id = ShortId(node.Info.Link);

    const int fd = io.Open(node.Path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Saved before the sysfs reads below can change errno.
      const int error = errno;
      // Shown once per device, so that "Permission denied" is seen rather than an empty list.
      if (sysfs_index != 0) continue;
      // Without a descriptor there is no QUERYCAP, so the name comes from sysfs.
      const auto name = ReadAttribute(entry.path / "name");
      node.Info.Name = CardName(name ? name->c_str() : "", name ? name->size() : 0);
      node.Info.Error = "cannot open " + node.Path + ": " + std::strerror(error);
      node.Info.Index = static_cast<int32_t>(nodes.size());
      nodes.push_back(std::move(node));
      continue;
    }
    // Closes the descriptor at the end of each iteration, on every continue too.
    V4l2Fd owned(io, fd);
    v4l2_capability cap{};
    // A node that refuses QUERYCAP is left out with no error.
    if (io.Ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) continue;
    // device_caps describes this node alone, whereas capabilities covers the whole device, so it
    // is used when the driver fills it.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING) || (caps & kOtherRoles)) continue;
    node.Info.Name = CardName(reinterpret_cast<const char*>(cap.card), sizeof cap.card);
    if (with_modes) {
      std::vector<DeviceMode> modes;
      try {
        // On a throw the modes read so far are kept and Error gets the message's first line.
        MF::NativeTypes(io, fd, modes);
      } catch (const std::exception& e) {
        node.Info.Error = std::string(platform::FirstLine(e.what()));
      }
      for (const DeviceMode& mode : modes) {
        std::string text = mode.Text(2);
        // Drops repeated texts while keeping first-seen order.
        if (std::find(node.Info.Modes.begin(), node.Info.Modes.end(), text) == node.Info.Modes.end()) {
          node.Info.Modes.push_back(std::move(text));
        }
      }
    }
    node.Info.Index = static_cast<int32_t>(nodes.size());
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::string CaptureDevices::ShortId(std::string_view link) {
  // Built once and reused; icase lets upper-case hex in a link match too.
  static const std::regex pattern("vid_([0-9a-f]{4})&pid_([0-9a-f]{4})", std::regex::icase | std::regex::ECMAScript);
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(link.begin(), link.end(), match, pattern)) return "";
  std::string id = "USB " + match[1].str() + ":" + match[2].str();
  // Only ASCII a-z changes, with no dependence on the locale.
  for (char& c : id) c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  return id;
}

}  // namespace brenic::engine::capture
