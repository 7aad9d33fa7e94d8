/*
 * Lists capture targets by opening its own X connection, adding one entry per monitor, then
 * walking the top-level windows from the stacking list or the root's children. For each window,
 * every property and attribute request is sent first and the replies are collected afterwards, so
 * the round trips overlap; a chain of filters then drops the windows a user would not pick. Ask
 * and Take split a property read into its request and its reply, while Values and Text decode a
 * reply only when its item format matches. A window's program comes from a pid found through
 * X-Resource or _NET_WM_PID and resolved through /proc.
 */
#include "capture/screen/capture_targets.h"

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include "platform/base/ascii.h"
#include "platform/x11/displays.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace brenic::engine::capture::screen {

using platform::x11::XcbConnection;
using platform::x11::XcbReply;

namespace {

// The field order must match the argument order in Intern, because Intern builds this struct by
// aggregate initialisation.
struct Atoms {
  xcb_atom_t client_list_stacking, wm_name, utf8, wm_state, net_wm_state, hidden, window_type, type_desktop,
      type_normal, type_dialog, wm_pid;
};

Atoms Intern(const XcbConnection& conn) {
  return {conn.InternAtom("_NET_CLIENT_LIST_STACKING"), conn.InternAtom("_NET_WM_NAME"), conn.InternAtom("UTF8_STRING"),
          conn.InternAtom("WM_STATE"),           conn.InternAtom("_NET_WM_STATE"),
          conn.InternAtom("_NET_WM_STATE_HIDDEN"), conn.InternAtom("_NET_WM_WINDOW_TYPE"),
          conn.InternAtom("_NET_WM_WINDOW_TYPE_DESKTOP"), conn.InternAtom("_NET_WM_WINDOW_TYPE_NORMAL"),
          conn.InternAtom("_NET_WM_WINDOW_TYPE_DIALOG"), conn.InternAtom("_NET_WM_PID")};
}

xcb_get_property_cookie_t Ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                              uint32_t longs = 1024) {
  // Reads from offset 0, up to longs 32-bit units, without deleting the property; a property of
  // another type comes back with an empty value.
  return xcb_get_property(c, 0, w, property, type, 0, longs);
}

XcbReply<xcb_get_property_reply_t> Take(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
}

template <typename T>
std::vector<T> Values(const xcb_get_property_reply_t* r) {
  // A missing reply or a format other than the bits of T gives an empty list; the value length is
  // in bytes, so 12 bytes of 32-bit items gives 3 entries.
  if (!r || r->format != sizeof(T) * 8) return {};
  const T* data = static_cast<const T*>(xcb_get_property_value(r));
  return std::vector<T>(data, data + xcb_get_property_value_length(r) / static_cast<int>(sizeof(T)));
}

std::string Text(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
}

// Bytes below 0x80 are copied as they are; each higher byte becomes two UTF-8 bytes, so 0xE9
// becomes 0xC3 0xA9.
std::string Latin1ToUtf8(const std::string& text) {
  std::string out;
  for (const unsigned char ch : text) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::optional<uint32_t> ClientPid(xcb_connection_t* c, xcb_window_t w) {
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  XcbReply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!reply) return std::nullopt;
  // Takes the first returned id that carries the pid mask and has at least one value.
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

std::string ProgramOf(uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  char target[4096];
  // readlink does not add a terminator, so the returned length n is used instead.
  const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    const size_t deleted = path.rfind(" (deleted)");
    // The kernel appends " (deleted)" (10 characters) to the link when the executable was removed;
    // it is stripped only when it ends the path.
    if (deleted != std::string::npos && deleted + 10 == path.size()) path.resize(deleted);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Used when the exe link cannot be read; comm holds the process's short name.
  std::ifstream comm(base + "/comm");
  std::string name;
  if (comm && std::getline(comm, name)) return std::string(platform::TrimAscii(name));
  return {};
}

}  // namespace

std::vector<CaptureTarget> ListCaptureTargets(const char* display) {
  std::optional<XcbConnection> conn = XcbConnection::Open(display);
  // With no reachable display, nothing is listed, not even the monitors.
  if (!conn) return {};
  xcb_connection_t* c = conn->Get();
  const xcb_window_t root = conn->Screen()->root;
  std::vector<CaptureTarget> targets;
  for (const auto& d : platform::x11::ListDisplays(c, conn->Screen())) {
    targets.push_back({"screen", d.Index, d.Name, "", d.Width, d.Height});
  }

  const Atoms a = Intern(*conn);
  std::vector<xcb_window_t> windows;
  // When the stacking atom is missing or its list comes back empty, the root's children are used
  // instead.
  if (a.client_list_stacking != XCB_ATOM_NONE) {
    auto list = Take(c, Ask(c, root, a.client_list_stacking, XCB_ATOM_WINDOW, 65536));
    windows = Values<uint32_t>(list.get());
  }
  if (windows.empty()) {
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
  }
  std::reverse(windows.begin(), windows.end());  // bottom-to-top order: topmost first

  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  const bool has_res = res != nullptr && res->present;
  if (has_res) {
    // The version is negotiated before any client-id query is sent; the reply is only waited for
    // and then released at the end of the block.
    XcbReply<xcb_res_query_version_reply_t> v(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
  }
  // Compared with each window's pid so that the engine's own windows are left out.
  const uint32_t self = static_cast<uint32_t>(getpid());

  for (const xcb_window_t w : windows) {
    // Every question about the window is sent before the first answer is read.
    const auto attributes_cookie = xcb_get_window_attributes(c, w);
    const auto geometry_cookie = xcb_get_geometry(c, w);
    const auto type_cookie = Ask(c, w, a.window_type, XCB_ATOM_ATOM);
    const auto state_cookie = Ask(c, w, a.net_wm_state, XCB_ATOM_ATOM);
    // WM_STATE is read with its own atom as the type, two longs long, the first being the state.
    const auto wm_state_cookie = Ask(c, w, a.wm_state, a.wm_state, 2);
    const auto transient_cookie = Ask(c, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
    const auto net_name_cookie = Ask(c, w, a.wm_name, a.utf8);
    const auto name_cookie = Ask(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    const auto pid_cookie = Ask(c, w, a.wm_pid, XCB_ATOM_CARDINAL, 1);

    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributes_cookie, nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
    auto type = Take(c, type_cookie);
    auto state = Take(c, state_cookie);
    auto wm_state = Take(c, wm_state_cookie);
    auto transient = Take(c, transient_cookie);
    auto net_name = Take(c, net_name_cookie);
    auto name = Take(c, name_cookie);
    auto pid_property = Take(c, pid_cookie);
    // Every cookie is taken before this skip, so no reply is left waiting on the connection for a
    // window that has gone.
    if (!attributes || !geometry) continue;  // gone meanwhile

    const std::vector<uint32_t> types = Values<uint32_t>(type.get());
    if (std::find(types.begin(), types.end(), a.type_desktop) != types.end()) continue;
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const std::vector<uint32_t> states = Values<uint32_t>(state.get());
    if (std::find(states.begin(), states.end(), a.hidden) != states.end()) continue;
    const std::vector<uint32_t> wm = Values<uint32_t>(wm_state.get());
    if (!wm.empty() && wm[0] == 3) continue;  // IconicState
    if (attributes->override_redirect) continue;
    // Only the first listed type counts; a window with no type property passes.
    if (!types.empty() && types[0] != a.type_normal && types[0] != a.type_dialog) continue;
    const std::vector<uint32_t> owner = Values<uint32_t>(transient.get());
    // An owner of 0 counts as no owner.
    if (!owner.empty() && owner[0] != 0) continue;
    std::string title = Text(net_name.get());
    // _NET_WM_NAME is already UTF-8; WM_NAME read as STRING is Latin-1, so it is converted.
    if (title.empty()) title = Latin1ToUtf8(Text(name.get()));
    title = std::string(platform::TrimAscii(title));
    if (title.empty()) continue;
    // For example, a 100 x 600 window is dropped because its width is below 120.
    if (geometry->width < 120 || geometry->height < 80) continue;

    // 0 = unknown: no process has it.
    uint32_t pid = has_res ? ClientPid(c, w).value_or(0) : 0;
    // The X-Resource pid is asked of the server; the _NET_WM_PID property, set by the client
    // itself, is used only when that gives nothing.
    if (pid == 0) {
      const std::vector<uint32_t> p = Values<uint32_t>(pid_property.get());
      if (!p.empty()) pid = p[0];
    }
    if (pid == self) continue;
    targets.push_back({"window", static_cast<int64_t>(w), title, pid != 0 ? ProgramOf(pid) : std::string(),
                       geometry->width, geometry->height});
  }
  return targets;
}

}  // namespace brenic::engine::capture::screen
