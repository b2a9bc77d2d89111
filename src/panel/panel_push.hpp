// Taking the panel state from the running worker: what `push_state` sends and `get_state` replies. The disk
// is looked at first, without the state lock; the lock is then held only while the snapshot is built, and
// the JSON is written after it is released.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/folder_watch.hpp"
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

// Watches the folders the panel state looks at (the resume kit folder, the folders Chrome is looked for in)
// and moves the state's shown generation on at each change, so the push may sleep while the panel has what
// it would send, and `app.panel_disk_changes`, so a push keeps its last look at the disk until then; sets
// `app.panel_disk_watched` while it runs. None (and the push keeps its cadence) when the system gives no
// watch. Keep it no longer than `app`.
class PanelFolders {
 public:
  static std::unique_ptr<PanelFolders> watch(App& app);
  ~PanelFolders();
  PanelFolders(const PanelFolders&) = delete;
  PanelFolders& operator=(const PanelFolders&) = delete;

 private:
  PanelFolders(App& app, std::unique_ptr<FolderWatch> watch);
  App& app_;
  std::unique_ptr<FolderWatch> watch_;
};

}  // namespace sorvin
