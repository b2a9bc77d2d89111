#include "panel/panel_push.hpp"

#include <memory>
#include <mutex>

#include "panel/panel_builder.hpp"
#include "state/app.hpp"

namespace sorvin {

namespace {

// The disk is looked at before this, without the state lock.
void take_panel_state_into(App& app, const PanelDisk& disk, PanelState& panel) {
  StateGuard state = app.state->lock();
  build_panel_state(*state, server_now(*state, app.clock), disk, panel);
  state.unlock();
  // The switch shows what is applied: off until the system has said yes to keeping awake, and off once it
  // refused. The setting stays, for a system that can.
  if (app.awake && !app.awake->granted()) panel.settings.keep_awake = false;
}

// Whether the state depends on Chrome's presence: only the sign-in nudge does, until the person has seen it.
bool chrome_matters(App& app) {
  return !app.state->lock()->config.google_signin_nudge_seen;
}

// The last push's snapshot, built into again by the next push.
struct KeptPanelState {
  std::mutex mutex;
  PanelState panel;
};

}  // namespace

PanelState take_panel_state(App& app) {
  const PanelDisk disk = look_at_panel_disk(chrome_matters(app));
  PanelState panel;
  take_panel_state_into(app, disk, panel);
  return panel;
}

std::expected<Json, std::string> get_state(App& app) {
  // The reply is the push's own text read back, so the two cannot differ.
  auto reply = parse_json(serialize_panel_state(take_panel_state(app)));
  if (!reply) return std::unexpected("could not read the panel state back: " + reply.error().message);
  return std::move(*reply);
}

void connect_panel_state(App& app) {
  // Pushes come several times a second while the panel shows, and the state changes little between them: each
  // builds into the snapshot of the one before, whose rows and texts already have their room.
  auto kept = std::make_shared<KeptPanelState>();
  app.attach_panel_state([kept](App& target) {
    const PanelDisk disk = look_at_panel_disk(chrome_matters(target));
    const std::lock_guard hold(kept->mutex);
    take_panel_state_into(target, disk, kept->panel);
    return serialize_panel_state(kept->panel);
  });
}

}  // namespace sorvin
