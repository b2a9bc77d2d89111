#include "panel/panel_push.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "childproc/child_process.hpp"
#include "kit_files/kit_files.hpp"
#include "logging/log.hpp"
#include "panel/panel_builder.hpp"
#include "sidecar/engine_paths.hpp"
#include "state/app.hpp"

namespace sorvin {

namespace {

// What is read before the disk is looked at: whether the state depends on Chrome's presence (only the
// sign-in nudge does, until the person has seen it), and the state's shown generation, read first so that a
// change of the disk told after it is never counted as seen by a look that came before it.
struct BeforeTheDisk {
  bool chrome_matters = true;
  std::uint64_t shown_generation = 0;
};

BeforeTheDisk before_the_disk(App& app) {
  const StateReadGuard state = app.state->read();
  return {!state->config.google_signin_nudge_seen, state->changes ? state->changes->shown_generation() : 0};
}

// The disk is looked at before this, without the state lock. Returns until when the snapshot reads the same
// if nothing changes (none: for good).
std::optional<SteadyTime> take_panel_state_into(App& app, const PanelDisk& disk, PanelState& panel) {
  StateReadGuard state = app.state->read();
  const SysTime now = server_now(*state, app.clock);
  build_panel_state(*state, now, disk, panel);
  state.unlock();
  // The switch shows what is applied: off until the system has said yes to keeping awake, and off once it
  // refused. The setting stays, for a system that can.
  if (app.awake && !app.awake->granted()) panel.settings.keep_awake = false;
  const SteadyTime steady = app.clock.steady_now();
  // While keep-awake's thread runs, the system's answer may come at any moment.
  if (app.awake && app.awake->running()) return steady;
  if (!panel.changes_by_itself) return std::nullopt;
  const auto ahead = std::max(*panel.changes_by_itself - now, SysTime::duration::zero());
  const auto room = std::chrono::duration_cast<SysTime::duration>(SteadyTime::max() - steady);
  return ahead >= room ? SteadyTime::max() : steady + ahead;
}

// A push's look at the disk, with the watch's count of changes read before it, what it looked for and when.
struct DiskLook {
  std::uint64_t changes = 0;
  bool chrome_matters = true;
  SteadyTime at{};
  PanelDisk disk;
};

// A kept look is taken again after this long: what the watch cannot see (a kit file that is a link to a file
// elsewhere, edited there) shows within about a minute, as a text that follows the clock does.
constexpr auto kDiskLookKeptAtMost = std::chrono::seconds(60);

// The last push's snapshot, built into again by the next push, and its look at the disk.
struct KeptPanelState {
  std::mutex mutex;
  PanelState panel;
  std::mutex disk_mutex;
  std::optional<DiskLook> disk;
};

// The disk as a push sees it. The look (the kit folder, the places Chrome is looked for: most of a push's
// system calls) is kept while the folders' watch runs and has seen no change since, for up to a minute, as a
// held form's pushes a second would otherwise make it again each time.
PanelDisk disk_for_push(App& app, KeptPanelState& kept, bool chrome_matters) {
  // Read before the look: a change told while it runs moves the count on, and the next push looks again.
  const std::uint64_t changes = app.panel_disk_changes.load();
  const bool watched = app.panel_disk_watched.load();
  const SteadyTime now = app.clock.steady_now();
  if (watched) {
    const std::lock_guard hold(kept.disk_mutex);
    if (kept.disk && kept.disk->changes == changes && kept.disk->chrome_matters == chrome_matters &&
        now - kept.disk->at < kDiskLookKeptAtMost)
      return kept.disk->disk;
  }
  app.panel_disk_looks.fetch_add(1, std::memory_order_relaxed);
  PanelDisk disk = look_at_panel_disk(chrome_matters);
  const std::lock_guard hold(kept.disk_mutex);
  if (watched) {
    kept.disk = DiskLook{changes, chrome_matters, now, disk};
  } else {
    kept.disk.reset();
  }
  return disk;
}

}  // namespace

PanelState take_panel_state(App& app) {
  const PanelDisk disk = look_at_panel_disk(before_the_disk(app).chrome_matters);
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
  app.attach_panel_state([kept](App& target, const PanelStateSink& send) {
    const BeforeTheDisk before = before_the_disk(target);
    const PanelDisk disk = disk_for_push(target, *kept, before.chrome_matters);
    // Held through the send, so pushes go out in the order they were built; the disk look above, which may
    // hash a new kit file, holds up no other push.
    const std::lock_guard hold(kept->mutex);
    const std::optional<SteadyTime> still_until = take_panel_state_into(target, disk, kept->panel);
    send(PanelStateText{serialize_panel_state(kept->panel), before.shown_generation, still_until});
  });
}

PanelFolders::PanelFolders(App& app, std::unique_ptr<FolderWatch> watch)
    : app_(app), watch_(std::move(watch)) {
  app_.panel_disk_watched = true;
}

PanelFolders::~PanelFolders() {
  app_.panel_disk_watched = false;
  watch_.reset();
}

std::unique_ptr<PanelFolders> PanelFolders::watch(App& app) {
  std::vector<std::filesystem::path> folders{resume_kit_dir()};
  EngineLocations locations;
  locations.env = childproc::current_environment();
  for (const auto& program : locations.chrome_candidates()) {
    std::filesystem::path folder = program.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  }
  auto watch = FolderWatch::start(std::move(folders), [&app, changes = app.state->read()->changes] {
    app.panel_disk_changes.fetch_add(1);
    if (changes) changes->touch_shown();
  });
  if (!watch) {
    log::info(kLogRoot, "the panel's folders cannot be watched ({}); it is sent the state every second",
              watch.error());
    return nullptr;
  }
  return std::unique_ptr<PanelFolders>(new PanelFolders(app, std::move(*watch)));
}

}  // namespace sorvin
