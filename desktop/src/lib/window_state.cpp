/*
 * Saves window geometry to one JSON file and feeds it back into window definitions. save_all reads
 * the old file, lays the open windows' states over it and writes the whole object again; restore
 * looks up one label. The file holds physical pixels, and restore converts them.
 */
#include "lib/window_state.h"

#include <map>
#include <nlohmann/json.hpp>

#include "lib/placement.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::window_state {

std::filesystem::path file_path(const AppContext& app) {
  return app.folders.config / kFileName;
}

common::Status save_all(const AppContext& app) {
  // What the file holds now, kept for the windows that are not open; a file
  // that does not read is replaced.
  std::map<std::string, std::string> entries;
  // A file that is missing, too large or not an object leaves the map empty, and saving goes on
  // from there.
  if (auto text = platform::file::read_file(file_path(app), kMaxFile))
    if (auto old = common::parse_json_value(*text, {.max_bytes = kMaxFile, .max_depth = 16});
        old && old->is_object())
      for (auto it = old->begin(); it != old->end(); ++it)
        entries[it.key()] = common::write_json_value(it.value());
  for (const std::string& label : app.shell.window_labels()) {
    auto s = app.shell.window_status(label);
    // A minimized window is skipped so that its earlier entry survives.
    if (!s || s->minimized) continue;
    std::string entry;
    common::JsonWriter w(entry);
    w.begin_object();
    w.key("width").u64(s->inner_size.width).key("height").u64(s->inner_size.height);
    w.key("x").i64(s->outer_position.x).key("y").i64(s->outer_position.y);
    w.key("prev_x").i64(s->restored_position.x).key("prev_y").i64(s->restored_position.y);
    w.key("maximized").boolean(s->maximized).key("visible").boolean(s->visible);
    w.key("decorated").boolean(s->decorated).key("fullscreen").boolean(s->fullscreen);
    w.end_object();
    entries[label] = std::move(entry);
  }
  std::string out = "{";
  for (const auto& [label, entry] : entries) {
    // Only the opening brace is there before the first entry, so a longer text needs a comma.
    if (out.size() > 1) out += ',';
    common::append_json_string(out, label);
    out += ':';
    out += entry;
  }
  out += '}';
  ROVU_TRY(platform::file::create_dirs(app.folders.config));
  return platform::file::write_file_atomic(file_path(app), out);
}

void restore(const AppContext& app, platform::shell::WindowDefinition& definition) {
  auto text = platform::file::read_file(file_path(app), kMaxFile);
  if (!text) return;
  auto s = lib::read_saved_state(*text, definition.label);
  // A zero size counts as no saved state, and the definition keeps what the caller set.
  if (!s || s->width == 0 || s->height == 0) return;
  const auto primary = app.shell.primary_monitor();
  // At a scale factor of 2, a saved width of 1600 becomes 800. Without a primary monitor the
  // numbers pass unscaled.
  const double f = primary ? primary->scale_factor : 1.0;
  definition.width = s->width / f;
  definition.height = s->height / f;
  // A maximized window takes the position it had before maximizing, since x and y then describe
  // the maximized frame.
  definition.x = (s->maximized ? s->prev_x : s->x) / f;
  definition.y = (s->maximized ? s->prev_y : s->y) / f;
  definition.center = false;
  definition.maximized = s->maximized;
  definition.fullscreen = s->fullscreen;
}

}  // namespace rovuvirod::desktop::window_state
