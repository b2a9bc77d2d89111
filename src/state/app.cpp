/*
 * Keeps the services attached at start-up behind one mutex and hands out copies, so a callback
 * runs after that mutex is released. A push goes from push_state to the attached source, which
 * builds the text and passes it back to a sink that sends it through the emitter; only a
 * successful send is recorded, under a second mutex. The free functions at the end change the
 * shared state under its own lock, and show_setup must let go of that lock before it pushes.
 */
#include "state/app.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "api/session.hpp"
#include "common/lock_check.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "portal/unlock.hpp"

namespace sorvin {
namespace {

// How long one wait for the state lock lasts before the position store looks at its stop flag again.
constexpr std::chrono::milliseconds kStopCheckSlice{20};

}  // namespace

// Both service pointers are dereferenced here, so the clock must be non-null as well as the
// spawner.
App::App(AppState initial, std::shared_ptr<PoolCell> pool_in, std::shared_ptr<KeepAwakeCell> awake_in,
         AppServices services)
    : state(std::make_shared<SharedState>(std::move(initial))),
      pool(std::move(pool_in)),
      awake(std::move(awake_in)),
      keychain(std::move(services.keychain)),
      spawner(*services.spawner),
      clock(*services.clock),
      timings(services.timings) {}

void App::attach_shutdown(ShutdownHandle shutdown) {
  std::lock_guard lock(attach_mu_);
  // The first handle stays. Holding it by shared pointer lets request_shutdown copy the pointer
  // under the mutex and call it afterwards.
  if (!shutdown_) shutdown_ = std::make_shared<const ShutdownHandle>(std::move(shutdown));
}

void App::attach_panel_emitter(PanelEmitter emit) {
  std::lock_guard lock(attach_mu_);
  if (!emit_) emit_ = std::make_shared<const PanelEmitter>(std::move(emit));
}

void App::attach_panel_state(PanelStateSource source) {
  std::lock_guard lock(attach_mu_);
  if (!panel_state_) panel_state_ = std::make_shared<const PanelStateSource>(std::move(source));
}

std::shared_ptr<const PanelStateSource> App::panel_state_source() const {
  std::lock_guard lock(attach_mu_);
  return panel_state_;
}

void App::attach_file_dialog(std::shared_ptr<shell::FileDialog> dialog) {
  std::lock_guard lock(attach_mu_);
  if (!file_dialog_) file_dialog_ = std::move(dialog);
}

std::shared_ptr<shell::FileDialog> App::file_dialog() const {
  std::lock_guard lock(attach_mu_);
  return file_dialog_;
}

void App::attach_window_raiser(std::shared_ptr<shell::WindowRaiser> raiser) {
  std::lock_guard lock(attach_mu_);
  if (!window_raiser_) window_raiser_ = std::move(raiser);
}

std::shared_ptr<shell::WindowRaiser> App::window_raiser() const {
  std::lock_guard lock(attach_mu_);
  return window_raiser_;
}

void App::attach_panel_window(std::function<std::shared_ptr<shell::Window>()> find) {
  std::lock_guard lock(attach_mu_);
  // An empty function leaves the place free, so a later attach can still fill it.
  if (!panel_window_) panel_window_ = std::move(find);
}

void App::hold_first_panel_show(std::function<void()> show) {
  std::lock_guard lock(attach_mu_);
  // Unlike the attach calls, this replaces a show that is already held.
  first_panel_show_ = std::move(show);
}

void App::release_first_panel_show() {
  std::function<void()> show;
  {
    std::lock_guard lock(attach_mu_);
    // Taking and clearing in one step under the mutex means two racing releases cannot both run
    // the same show.
    show = std::exchange(first_panel_show_, nullptr);
  }
  // Runs unlocked: the mutex is not recursive, so a show that called back into an accessor here
  // would deadlock.
  if (show) show();
}

void App::drop_first_panel_show() {
  // This forgets only a show still held; one that release_first_panel_show has already taken out
  // still runs.
  std::lock_guard lock(attach_mu_);
  first_panel_show_ = nullptr;
}

std::shared_ptr<shell::Window> App::panel_window() const {
  std::function<std::shared_ptr<shell::Window>()> find;
  {
    std::lock_guard lock(attach_mu_);
    find = panel_window_;
  }
  return find ? find() : nullptr;
}

void App::attach_url_opener(std::shared_ptr<shell::UrlOpener> opener) {
  std::lock_guard lock(attach_mu_);
  if (!url_opener_) url_opener_ = std::move(opener);
}

std::shared_ptr<shell::UrlOpener> App::url_opener() const {
  std::lock_guard lock(attach_mu_);
  return url_opener_;
}

void App::attach_unlock_check(std::shared_ptr<UnlockCheck> check, HelperStarter start_helper) {
  std::lock_guard lock(attach_mu_);
  // A null check is ignored together with its starter and does not use up the single attach.
  if (!unlock_ && check) unlock_ = UnlockService{std::move(check), std::move(start_helper)};
}

App::UnlockService App::unlock_check() const {
  {
    std::lock_guard lock(attach_mu_);
    if (unlock_) return *unlock_;
  }
  // The fallback is made anew for each call and never stored, so a later attach still takes
  // effect.
  return UnlockService{make_headless_unlock_check(), {}};
}

void App::request_shutdown(bool restart) const {
  std::shared_ptr<const ShutdownHandle> shutdown;
  {
    std::lock_guard lock(attach_mu_);
    shutdown = shutdown_;
  }
  if (!shutdown) {
    log::warn(kLogRoot, "shutdown requested before start-up attached it; ignored");
    return;
  }
  (*shutdown)(restart);
}

shell::ShellStatus App::emit_to_panel(std::string_view event, const Json& payload) const {
  return emit_text_to_panel(event, dump_json(payload));
}

shell::ShellStatus App::emit_text_to_panel(std::string_view event, std::string payload_json) const {
  std::shared_ptr<const PanelEmitter> emit;
  {
    std::lock_guard lock(attach_mu_);
    emit = emit_;
  }
  if (!emit) return std::unexpected(shell::ShellError{"the panel is not attached yet"});
  return (*emit)(event, std::move(payload_json));
}

void push_state(App& app) {
  // It locks the state to take the snapshot, so a caller still holding it would deadlock.
  lock_check::assert_not_holding_state("pushing the panel state");
  // Counted before the source is looked up, so a push that sends nothing counts too.
  app.state_pushes.fetch_add(1, std::memory_order_relaxed);
  const auto source = app.panel_state_source();
  if (!source) {
    log::debug(kLogRoot, "could not push state to the panel: {}", "the panel state is not attached yet");
    return;
  }
  (*source)(app, [&app](PanelStateText built) {
    // Only the JSON is moved out; the generation and the time stay readable in `built` for the
    // record below. A failed send returns early and leaves the previous record in place.
    if (auto sent = app.emit_text_to_panel(kPanelStateEvent, std::move(built.json)); !sent) {
      log::debug(kLogRoot, "could not push state to the panel: {}", sent.error().message);
      return;
    }
    // Recorded inside the sink, while the source still holds what orders the builds, so a later
    // push's record is not overwritten by an earlier one.
    const std::lock_guard kept(app.sent_mu_);
    app.last_sent_ = PanelStateSent{built.shown_generation, built.still_until};
  });
}

std::optional<PanelStateSent> App::last_panel_state_sent() const {
  const std::lock_guard kept(sent_mu_);
  return last_sent_;
}

void show_setup(App& app, std::optional<SetupState> setup) {
  // The guard is a temporary that ends with this statement; a named guard would still hold the
  // lock when push_state takes it.
  app.state->lock()->setup = std::move(setup);
  push_state(app);
}

std::uint32_t store_panel_height(App& app, std::uint32_t height) {
  // A height of 150 is stored as 200, 900 as 640, and 400 stays as it is.
  const std::uint32_t stored = std::clamp(height, kPanelMinHeight, kPanelMaxHeight);
  app.panel_height.store(stored);
  return stored;
}

void store_panel_position(App& app, shell::PhysicalPosition position, std::stop_token stop) {
  std::optional<StateGuard> guard;
  // The stop flag is checked before each attempt, the first included, so a stop requested
  // beforehand writes nothing even when the lock is free.
  while (!guard) {
    if (stop.stop_requested()) return;
    guard = app.state->try_lock_for(kStopCheckSlice);
  }
  // Once the lock is held the write completes whatever `stop` says, so the file matches the settings.
  (*guard)->config.panel_position = PanelPosition{position.x, position.y};
  save_config((*guard)->config);
}

void refresh_session_at_startup(App& app, const Keychain& keychain, std::stop_token stop) {
  // Calls the overload that takes a client, not itself. The copy is made first, so the state lock
  // is not held during the renewal.
  refresh_session_at_startup(copy_backend_client(*app.state), keychain, std::move(stop));
}

}  // namespace sorvin
