#include "panel/panel_push.hpp"

#include "panel/panel_builder.hpp"
#include "state/app.hpp"

namespace sorvin {

PanelState take_panel_state(App& app) {
  const PanelDisk disk = look_at_panel_disk();
  const SysTime now = app.clock.utc_now();
  PanelState panel = build_panel_state(*app.state->lock(), now, disk);
  // A system that refused to keep awake shows the switch off: the setting stays, for a system that can.
  if (app.awake && app.awake->unavailable()) panel.settings.keep_awake = false;
  return panel;
}

std::expected<Json, std::string> get_state(App& app) {
  // The reply is the push's own text read back, so the two cannot differ.
  auto reply = parse_json(serialize_panel_state(take_panel_state(app)));
  if (!reply) return std::unexpected("could not read the panel state back: " + reply.error().message);
  return std::move(*reply);
}

void connect_panel_state(App& app) {
  app.attach_panel_state([](App& target) { return serialize_panel_state(take_panel_state(target)); });
}

}  // namespace sorvin
