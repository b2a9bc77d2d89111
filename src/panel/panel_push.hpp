// Taking the panel state from the running worker: what `push_state` sends and `get_state` replies. The disk
// is looked at first, without the state lock; the lock is then held only while the snapshot is built, and
// the JSON is written after it is released.
#pragma once

#include <expected>
#include <string>

#include "common/json.hpp"
#include "panel/panel_state.hpp"

namespace sorvin {

class App;

// The panel state of `app` now.
PanelState take_panel_state(App& app);

// The `get_state` command's body: the panel state as its JSON object, read back from the text a push sends.
std::expected<Json, std::string> get_state(App& app);

// Attaches the builder to `app`, so that `push_state` sends the real state. Start-up calls it once.
void connect_panel_state(App& app);

}  // namespace sorvin
