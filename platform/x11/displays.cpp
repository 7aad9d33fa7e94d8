/*
 * Lists the monitors of an X screen, each with root-window geometry and a name. RandR 1.5 monitors
 * come first. If they give at most one entry, several Xinerama heads replace them. With neither,
 * the whole screen becomes one entry. Each result then gets its list position as Index and is
 * marked Primary when it sits at 0, 0.
 */
#include "platform/x11/displays.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>

#include "platform/base/ascii.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace brenic::platform::x11 {

namespace {

std::string AtomName(xcb_connection_t* conn, xcb_atom_t atom) {
  XcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

std::string OutputName(xcb_connection_t* conn, xcb_randr_output_t output) {
  XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
      conn, xcb_randr_get_output_info(conn, output, XCB_CURRENT_TIME), nullptr));
  if (!info) return {};
  return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                     xcb_randr_get_output_info_name_length(info.get()));
}

// Reads up to 64 four-byte units (256 bytes) of the property. With no EDID atom, or data that is
// not 8-bit, there is no name.
std::optional<std::string> EdidName(xcb_connection_t* conn, xcb_randr_output_t output, xcb_atom_t edid_atom) {
  if (edid_atom == XCB_ATOM_NONE) return std::nullopt;
  XcbReply<xcb_randr_get_output_property_reply_t> prop(xcb_randr_get_output_property_reply(
      conn, xcb_randr_get_output_property(conn, output, edid_atom, XCB_ATOM_ANY, 0, 64, 0, 0), nullptr));
  if (!prop || prop->format != 8) return std::nullopt;
  const uint8_t* data = xcb_randr_get_output_property_data(prop.get());
  const int length = xcb_randr_get_output_property_data_length(prop.get());
  return EdidMonitorName({data, static_cast<size_t>(length)});
}

bool RandrMonitors(xcb_connection_t* conn, xcb_window_t root, std::vector<DisplayInfo>& out) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return false;
  XcbReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
  // Asks for version 1.5 and gives up on any lower 1.x, since monitor lists need 1.5.
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return false;
  // The 1 limits the reply to active monitors. An empty list makes the caller fall back.
  XcbReply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
  if (!monitors || monitors->nMonitors == 0) return false;

  // only_if_exists is set, so a server without an EDID atom gives NONE, and names then come from
  // the outputs.
  XcbReply<xcb_intern_atom_reply_t> edid(
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 1, 4, "EDID"), nullptr));
  const xcb_atom_t edid_atom = edid ? edid->atom : xcb_atom_t{XCB_ATOM_NONE};
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    DisplayInfo d;
    d.X = m->x;
    d.Y = m->y;
    d.Width = m->width;
    d.Height = m->height;
    const int outputs = xcb_randr_monitor_info_outputs_length(m);
    if (outputs > 0) {
      const xcb_randr_output_t first = xcb_randr_monitor_info_outputs(m)[0];
      const std::optional<std::string> name = EdidName(conn, first, edid_atom);
      const auto generic = std::string_view("generic");
      // An EDID name that is empty or starts with "generic" in any letter case is passed over for
      // the output's own name.
      if (name && !name->empty() &&
          !(name->size() >= generic.size() && EqualsIgnoreCase(name->substr(0, generic.size()), generic))) {
        d.Name = *name;
      } else {
        d.Name = OutputName(conn, first);
      }
    } else {
      // A monitor with no outputs is named by its own name atom.
      d.Name = AtomName(conn, m->name);
    }
    out.push_back(std::move(d));
  }
  return true;
}

bool XineramaHeads(xcb_connection_t* conn, std::vector<DisplayInfo>& out) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xinerama_id);
  if (ext == nullptr || !ext->present) return false;
  XcbReply<xcb_xinerama_is_active_reply_t> active(
      xcb_xinerama_is_active_reply(conn, xcb_xinerama_is_active(conn), nullptr));
  if (!active || !active->state) return false;
  XcbReply<xcb_xinerama_query_screens_reply_t> screens(
      xcb_xinerama_query_screens_reply(conn, xcb_xinerama_query_screens(conn), nullptr));
  if (!screens) return false;
  int n = 0;
  for (auto it = xcb_xinerama_query_screens_screen_info_iterator(screens.get()); it.rem > 0;
       xcb_xinerama_screen_info_next(&it)) {
    DisplayInfo d;
    // Heads carry no names, so they are numbered: Head 0, Head 1, and so on.
    d.Name = "Head " + std::to_string(n++);
    d.X = it.data->x_org;
    d.Y = it.data->y_org;
    d.Width = it.data->width;
    d.Height = it.data->height;
    out.push_back(std::move(d));
  }
  return !out.empty();
}

}  // namespace

std::optional<std::string> EdidMonitorName(std::span<const uint8_t> edid) {
  // Four 18-byte descriptors from byte 54; a display descriptor starts with three zero bytes, its
  // tag is byte 3, and the text (13 bytes) ends at a line feed, padded with spaces.
  for (size_t at = 54; at + 18 <= edid.size() && at <= 108; at += 18) {
    const uint8_t* d = edid.data() + at;
    // Offsets 54, 72, 90 and 108 are tried. The first descriptor with three zero bytes and tag
    // 0xFC ends the search, even when its text trims to empty.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string text;
    // Byte 4 is skipped, so at most 13 bytes, bytes 5 to 17, are taken.
    for (size_t i = 5; i < 18 && d[i] != 0x0A; ++i) text.push_back(static_cast<char>(d[i]));
    return std::string(TrimAscii(text));
  }
  return std::nullopt;
}

std::vector<DisplayInfo> ListDisplays(xcb_connection_t* conn, xcb_screen_t* screen) {
  std::vector<DisplayInfo> out;
  // A RandR failure leaves the choice to the Xinerama and whole-screen fallbacks.
  if (!RandrMonitors(conn, screen->root, out)) out.clear();
  if (out.size() <= 1) {
    // Drivers that join several monitors into one RandR screen still report them as heads.
    std::vector<DisplayInfo> heads;
    // Only two or more heads replace a single RandR monitor.
    if (XineramaHeads(conn, heads) && heads.size() > 1) out = std::move(heads);
  }
  // With neither extension, the root screen's full size is the only display.
  if (out.empty()) out.push_back({0, "screen", 0, 0, screen->width_in_pixels, screen->height_in_pixels, true});
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].Index = static_cast<int32_t>(i);
    // Primary is set from position alone, so several entries or none may be primary. Monitors at
    // 0,0 and 1920,0 give true and false.
    out[i].Primary = out[i].X == 0 && out[i].Y == 0;
  }
  return out;
}

std::vector<DisplayInfo> Displays() {
  std::optional<XcbConnection> conn = XcbConnection::Open();
  // A failed X connection gives an empty list rather than an error.
  if (!conn) return {};
  return ListDisplays(conn->Get(), conn->Screen());
}

}  // namespace brenic::platform::x11
