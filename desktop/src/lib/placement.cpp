/*
 * Works out size and position for the main window from saved text, the monitors and their scale
 * factors. The saved state is parsed strictly, matched to a monitor and converted from physical to
 * logical pixels; when it cannot be used, a compact frame on the primary monitor takes its place.
 * The result also says whether the saved window had a frame. In that case the size is corrected
 * after the window has been created, since the width of the borders can only be measured on a real
 * window.
 */
#include "lib/placement.h"

#include <cmath>
#include <limits>

#include "lib/window_state.h"
#include "rovuvirod/common/json_reader.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::lib {
namespace {

using common::JsonKind;
using common::JsonReader;
using platform::shell::Monitor;
using platform::shell::WindowDefinition;

common::Result<int32_t> read_i32(JsonReader& r) {
  const int64_t v = ROVU_TRY(r.read_i64());
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return std::unexpected(r.error_here("number out of range"));
  return int32_t(v);
}

common::Result<std::optional<bool>> read_optional_bool(JsonReader& r) {
  if (ROVU_TRY(r.peek()) == JsonKind::null) {
    ROVU_TRY(r.read_null());
    return std::optional<bool>();
  }
  return std::optional<bool>(ROVU_TRY(r.read_bool()));
}

// Reads member number `index` (in declared order) of a state.
common::Status read_member(JsonReader& r, std::size_t index, SavedWindowState& s) {
  // The cases follow the order of kMembers. An array passes its element position and an object
  // passes the index found by name, so a change in one order needs the same change in the other.
  switch (index) {
    case 0:
      s.width = ROVU_TRY(r.read_u32());
      return {};
    case 1:
      s.height = ROVU_TRY(r.read_u32());
      return {};
    case 2:
      s.x = ROVU_TRY(read_i32(r));
      return {};
    case 3:
      s.y = ROVU_TRY(read_i32(r));
      return {};
    case 4:
      s.prev_x = ROVU_TRY(read_i32(r));
      return {};
    case 5:
      s.prev_y = ROVU_TRY(read_i32(r));
      return {};
    case 6:
      s.maximized = ROVU_TRY(r.read_bool());
      return {};
    case 7:
      s.decorated = ROVU_TRY(read_optional_bool(r));
      return {};
    case 8:
      s.fullscreen = ROVU_TRY(r.read_bool());
      return {};
  }
  // Only the array form gets here, with a tenth element; unknown names in an object are skipped
  // before the call.
  return std::unexpected(r.error_here("too many members"));
}

constexpr std::string_view kMembers[] = {"width",  "height",    "x",         "y",         "prev_x",
                                         "prev_y", "maximized", "decorated", "fullscreen"};

common::Result<SavedWindowState> read_state(JsonReader& r) {
  SavedWindowState s;
  if (ROVU_TRY(r.peek()) == JsonKind::array) {
    ROVU_TRY(r.begin_array());
    // [800, 600] sets width and height and leaves the rest at their defaults.
    for (std::size_t i = 0; ROVU_TRY(r.next_element()); ++i) ROVU_TRY(read_member(r, i, s));
    return s;
  }
  ROVU_TRY(r.begin_object());
  while (auto key = ROVU_TRY(r.next_key())) {
    const auto* at = std::find(std::begin(kMembers), std::end(kMembers), *key);
    if (at == std::end(kMembers))
      ROVU_TRY(r.skip_value());
    else
      ROVU_TRY(read_member(r, std::size_t(at - std::begin(kMembers)), s));
  }
  return s;
}

common::Result<std::optional<SavedWindowState>> read_file_state(std::string_view text,
                                                                std::string_view label) {
  JsonReader r(text, {.max_bytes = window_state::kMaxFile, .max_depth = 16});
  std::optional<SavedWindowState> found;
  ROVU_TRY(r.begin_object());
  // Reading goes on after the label was found, so an error further down still rejects the whole
  // text.
  while (auto key = ROVU_TRY(r.next_key())) {
    if (*key == label)
      found = ROVU_TRY(read_state(r));
    else
      ROVU_TRY(r.skip_value());
  }
  ROVU_TRY(r.finish());
  return found;
}

// Whether two rectangles overlap; touching edges do not.
bool overlaps(const platform::shell::Rect& m, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  // Sums are taken in 64 bits: x = 2147483647 plus any width would overflow an int32_t.
  const int64_t px = x, py = y;
  return px < int64_t(m.x) + m.width && int64_t(m.x) < px + w && py < int64_t(m.y) + m.height &&
         int64_t(m.y) < py + h;
}

}  // namespace

std::optional<SavedWindowState> read_saved_state(std::string_view file_text, std::string_view label) {
  auto state = read_file_state(file_text, label);
  if (!state) return std::nullopt;
  return *state;
}

void apply_compact_frame(WindowDefinition& config, const Monitor& m) {
  // Monitor values are physical, the window definition is logical. A work area of 1920 × 1040 at
  // 0,0 with scale 1.5 is 1280 × 693.3 logical, which gives a 960 × 680 frame at x 160, y 6.
  const double f = m.scale_factor;
  const platform::shell::Rect work = m.work();
  const double wx = work.x / f, wy = work.y / f, ww = work.width / f, wh = work.height / f;
  const double w0 = std::floor(std::min(ww, kCompactWidth));
  const double h0 = std::floor(std::min(wh, kCompactHeight));
  config.width = w0;
  config.height = h0;
  config.x = std::floor((ww - w0) * 0.5 + wx);
  config.y = std::floor((wh - h0) * 0.5 + wy);
  config.maximized = false;
  config.fullscreen = false;
  config.center = false;
}

Placement place(WindowDefinition& config, const std::optional<SavedWindowState>& saved,
                const std::vector<Monitor>& monitors, const std::optional<Monitor>& primary) {
  std::optional<SavedWindowState> s = saved;
  // A state with a zero side is handled as if nothing had been saved.
  if (s && (s->width == 0 || s->height == 0)) s.reset();
  if (s && !monitors.empty()) {
    // A maximized window's own position is that of the maximized state, so the one from before is
    // used to find its monitor.
    const int32_t px = s->maximized ? s->prev_x : s->x;
    const int32_t py = s->maximized ? s->prev_y : s->y;
    const Monitor* m = nullptr;
    // The first monitor in list order that overlaps wins, not the one with the largest overlap.
    for (const Monitor& candidate : monitors)
      if (overlaps(candidate.rect(), px, py, s->width, s->height)) {
        m = &candidate;
        break;
      }
    const bool off_screen = m == nullptr;
    // With no overlap, the primary monitor serves only for its scale factor.
    if (off_screen && primary) m = &*primary;
    if (m) {
      const double f = m->scale_factor;
      const double w = s->width / f, h = s->height / f, x = px / f, y = py / f;
      // An absent `decorated` compares unequal to false, so such a state counts as framed.
      const bool framed = s->decorated != false;
      if (s->maximized || s->fullscreen || off_screen) {
        config.width = w;
        config.height = h;
        config.maximized = s->maximized;
        config.fullscreen = s->fullscreen;
        if (!off_screen) {  // off screen: no position, the shell places it
          config.x = x;
          config.y = y;
          config.center = false;
        }
        return {framed, false};
      }
      const platform::shell::Rect work = m->work();
      const double w0 = std::floor(std::min(work.width / f, kCompactWidth));
      const double h0 = std::floor(std::min(work.height / f, kCompactHeight));
      // A saved size within one logical pixel of the compact frame counts as compact and is
      // centred anew, dropping the saved position. At scale 1.5, 1441 × 1020 is 960.67 × 680 and
      // qualifies.
      if (std::abs(w - w0) <= 1 && std::abs(h - h0) <= 1) {
        apply_compact_frame(config, *m);
        return {false, true};
      }
      config.width = w;
      config.height = h;
      config.x = x;
      config.y = y;
      config.maximized = false;
      config.fullscreen = false;
      config.center = false;
      return {framed, false};
    }
  }
  // Reached without a usable saved state, with an empty monitor list, or off screen with no
  // primary monitor.
  if (!primary) return {false, false};  // the configured geometry stays
  apply_compact_frame(config, *primary);
  return {false, true};
}

bool place_main_window(const AppContext& app, Flags& flags, WindowDefinition& config) {
  // Cleared first, so a flag left by an earlier build does not outlive a placement that is not
  // compact.
  flags.main_window_compact = false;
  std::optional<SavedWindowState> saved;
  // A file that cannot be read leaves `saved` empty, and placement goes on from the monitors
  // alone.
  if (auto text = platform::file::read_file(window_state::file_path(app), window_state::kMaxFile))
    saved = read_saved_state(*text, "main");
  const std::vector<Monitor> monitors = app.shell.monitors();
  const Placement placement = place(config, saved, monitors, app.shell.primary_monitor());
  if (placement.compact) flags.main_window_compact = true;
  return placement.saved_framed;
}

common::Status compensate_saved_frame(const AppContext& app, std::string_view label) {
  using platform::shell::PhysicalSize;
  auto& shell = app.shell;
  // Taken before the decorations are switched, since switching them may change the inner size.
  const PhysicalSize i0 = ROVU_TRY(shell.window_status(label)).inner_size;
  const auto before = ROVU_TRY(shell.window_status(label));
  auto border = [](PhysicalSize outer, PhysicalSize inner) {
    return PhysicalSize{outer.width > inner.width ? outer.width - inner.width : 0,
                        outer.height > inner.height ? outer.height - inner.height : 0};
  };
  const PhysicalSize b0 = border(before.outer_size, before.inner_size);
  // The frame is put on just long enough to measure its borders. build_main_window calls this
  // before it shows the window.
  ROVU_TRY(shell.set_decorations(label, true));
  const auto framed = ROVU_TRY(shell.window_status(label));
  ROVU_TRY(shell.set_decorations(label, false));
  const PhysicalSize b1 = border(framed.outer_size, framed.inner_size);
  // Adds the framed border and takes off the one the bare window already has: b1 = 16, i0 = 1000
  // and b0 = 0 give 1016. The comparison stops the unsigned subtraction at 0.
  auto side = [](uint32_t b1, uint32_t i0, uint32_t b0) { return b1 + i0 > b0 ? b1 + i0 - b0 : 0; };
  return shell.set_physical_size(
      label, PhysicalSize{side(b1.width, i0.width, b0.width), side(b1.height, i0.height, b0.height)});
}

}  // namespace rovuvirod::desktop::lib
