// App: the one handle every command and background task holds, built once at start-up and never replaced.
// It owns the shared state and the other shared cells, each behind its own lock:
//
//   state         AppState (the one state lock; see app_state.hpp for its rules)
//   pool          the engine slot pool; while the state lock is held it may only be try-locked
//   awake         the keep-awake record
//   position_save the pending delayed save of the panel position
//   update_offer  the update found by the start-up check
//   panel_height  the panel's logical height, read and written without a lock
//
// It also carries the services the commands and loops use: the credential store (`keychain`), the `spawner`,
// the `clock` and `timings`, all given at construction; and three attached once by start-up: the shutdown
// (`request_shutdown`) and the panel's events (`emit_to_panel`), as soon as the shell exists, and the panel
// state's builder (`attach_panel_state`), which lives above the shared state. Until they are attached, a
// shutdown request is logged and dropped, an emit fails and a push sends nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "awake/keep_awake.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "keychain/keychain.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "state/position_save.hpp"
#include "state/state_records.hpp"

namespace sorvin {
namespace shell {
class FileDialog;
class WindowRaiser;
class UrlOpener;
}  // namespace shell
class UnlockCheck;  // portal/unlock.hpp
class App;

struct SharedSidecarPool;  // the engine slot pool and its lock, defined with the pool (sidecar/pool.hpp)

using PoolCell = SharedSidecarPool;
using UpdateOfferCell = Guarded<std::optional<PendingUpdate>>;

// The panel's height bounds, logical pixels; it starts at the largest.
inline constexpr std::uint32_t kPanelMinHeight = 200;
inline constexpr std::uint32_t kPanelMaxHeight = 640;

// The services given to App at construction. The spawner and the clock are not owned: they outlive the App.
struct AppServices {
  Keychain keychain;  // the credential store, with its deadlines
  Spawner* spawner = nullptr;
  Clock* clock = &real_clock();
  Timings timings;
};

// Runs the orderly shutdown (a restart of the program when `restart`) on the calling thread; see Shutdown.
using ShutdownHandle = std::function<void(bool restart)>;
// Sends an event with its payload, already written as compact JSON text, to the panel's page; the shell's
// `emit_text`.
using PanelEmitter = std::function<shell::ShellStatus(std::string_view event, std::string payload_json)>;
// The panel state as compact JSON text: built while it holds the state lock, written after it released it.
struct PanelStateText {
  std::string json;
  std::uint64_t shown_generation = 0;     // the state's shown generation it was built at
  std::optional<SteadyTime> still_until;  // until when it reads the same if nothing changes; none: for good
};
// Builds the panel state and hands it to `send` while it still holds what orders the builds, so the panel
// takes the pushes in the order they were built; the disk is looked at before, outside that.
using PanelStateSink = std::function<void(PanelStateText)>;
using PanelStateSource = std::function<void(App& app, const PanelStateSink& send)>;

// What the panel was last sent, as `push_state` keeps it.
struct PanelStateSent {
  std::uint64_t shown_generation = 0;
  std::optional<SteadyTime> still_until;
};

// The event that carries the panel state to the page.
inline constexpr std::string_view kPanelStateEvent = "worker://state";
// The event that tells the page its job-site password rows may read differently: a page showing them asks
// for them again.
inline constexpr std::string_view kPortalRowsChangedEvent = "portal-rows-changed";

class App {
 public:
  // `pool` is the initial pool start-up built (sharing the state's `free_slot`); `awake` the keep-awake cell
  // with `wanted` already set from the settings. `services.spawner` must be set.
  App(AppState state, std::shared_ptr<PoolCell> pool, std::shared_ptr<KeepAwakeCell> awake,
      AppServices services);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Attached once each, by start-up, once the shell exists; a second attach is ignored.
  void attach_shutdown(ShutdownHandle shutdown);
  void attach_panel_emitter(PanelEmitter emit);
  void attach_panel_state(PanelStateSource source);
  // The attached builder, or none.
  std::shared_ptr<const PanelStateSource> panel_state_source() const;
  // The desktop's file dialog (none with the headless shell: every pick then answers "no file").
  void attach_file_dialog(std::shared_ptr<shell::FileDialog> dialog);
  std::shared_ptr<shell::FileDialog> file_dialog() const;
  // What brings a hand-off's browser window to the front (none: it is never raised).
  void attach_window_raiser(std::shared_ptr<shell::WindowRaiser> raiser);
  std::shared_ptr<shell::WindowRaiser> window_raiser() const;
  // The panel window's lookup and the desktop's address opener, for the commands that run on the event-loop
  // thread. Without them there is no window (nothing to hide or size) and no opener (an error text).
  void attach_panel_window(std::function<std::shared_ptr<shell::Window>()> find);
  std::shared_ptr<shell::Window> panel_window() const;
  // The panel's first show, held back at start until its page has measured its first screen, so the window
  // maps once, at that screen's height. `release` runs it once (the page's first height, or the wait for it
  // ended); `drop` forgets it (the program showed or hid the panel meanwhile). Both are safe from any thread.
  void hold_first_panel_show(std::function<void()> show);
  void release_first_panel_show();
  void drop_first_panel_show();
  void attach_url_opener(std::shared_ptr<shell::UrlOpener> opener);
  std::shared_ptr<shell::UrlOpener> url_opener() const;
  // The check the person passes before a saved job-site password is shown or a kept one put back, and the
  // starter of its thread (none: a detached thread). Until one is attached the check fails closed.
  struct UnlockService {
    std::shared_ptr<UnlockCheck> check;
    HelperStarter start_helper;
  };
  void attach_unlock_check(std::shared_ptr<UnlockCheck> check, HelperStarter start_helper = {});
  UnlockService unlock_check() const;

  // Runs the shutdown on the calling thread (callers that must not wait start it as a task).
  void request_shutdown(bool restart) const;
  // Sends `event` to the panel; an error while no emitter is attached.
  shell::ShellStatus emit_to_panel(std::string_view event, const Json& payload) const;
  // The same with the payload already written as compact JSON text.
  shell::ShellStatus emit_text_to_panel(std::string_view event, std::string payload_json) const;

  const std::shared_ptr<SharedState> state;
  const std::shared_ptr<PoolCell> pool;
  const std::shared_ptr<KeepAwakeCell> awake;  // alias: keep_awake
  const std::shared_ptr<PositionSave> position_save = std::make_shared<PositionSave>();
  const std::shared_ptr<UpdateOfferCell> update_offer =  // alias: update
      std::make_shared<UpdateOfferCell>(std::nullopt);
  std::atomic<std::uint32_t> panel_height{kPanelMaxHeight};

  const Keychain keychain;
  Spawner& spawner;
  Clock& clock;
  const Timings timings;

  // How many times the panel state was pushed (a seam for tests of the commands and tasks that push).
  std::atomic<std::uint64_t> state_pushes{0};
  // Set by start-up while a change in the folders the panel state looks at moves the shown generation on:
  // only then may the push sleep while the state is unchanged.
  std::atomic<bool> panel_disk_watched{false};
  // Moved on by that watch at each change it sees, before the shown generation: while it stays where it was,
  // a push keeps its last look at the disk.
  std::atomic<std::uint64_t> panel_disk_changes{0};
  // How many times a push looked at the disk (a seam for tests).
  std::atomic<std::uint64_t> panel_disk_looks{0};

  // What the last push the panel took was built from; none before the first.
  std::optional<PanelStateSent> last_panel_state_sent() const;

 private:
  // Read from any thread; written once each.
  mutable std::mutex attach_mu_;
  std::shared_ptr<const ShutdownHandle> shutdown_;
  std::shared_ptr<const PanelEmitter> emit_;
  std::shared_ptr<const PanelStateSource> panel_state_;
  std::shared_ptr<shell::FileDialog> file_dialog_;
  std::shared_ptr<shell::WindowRaiser> window_raiser_;
  std::function<std::shared_ptr<shell::Window>()> panel_window_;
  std::function<void()> first_panel_show_;
  std::shared_ptr<shell::UrlOpener> url_opener_;
  std::optional<UnlockService> unlock_;

  friend void push_state(App& app);
  mutable std::mutex sent_mu_;  // guards last_sent_
  std::optional<PanelStateSent> last_sent_;
};

// Pushes the whole panel state to the panel on kPanelStateEvent. Every command and task calls this after it
// changed the state and released the lock (it takes the lock itself to build the snapshot). A failure to
// build or send is only a debug line: the next push carries the whole state again. Pushes reach the panel in
// the order they were built; what the panel took last is kept (`last_panel_state_sent`).
void push_state(App& app);

// Puts `setup` on the panel's setup screen (none leaves the screen) and pushes the panel state; the browser
// download's way of reporting.
void show_setup(App& app, std::optional<SetupState> setup);

// Stores the panel's measured height clamped to kPanelMinHeight..kPanelMaxHeight; returns what was stored.
std::uint32_t store_panel_height(App& app, std::uint32_t height);

// Saves `position` as the panel position in the state's settings and writes config.json, under the state
// lock; gives up waiting for the lock once `stop` is requested (then writes nothing).
void store_panel_position(App& app, shell::PhysicalPosition position, std::stop_token stop);

// The start-up task that renews the stored user session: takes one copy of the client from the state.
void refresh_session_at_startup(App& app, const Keychain& keychain, std::stop_token stop = {});

}  // namespace sorvin
