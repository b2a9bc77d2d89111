/*
 * Stands in for the desktop shell: it keeps windows, menus and the tray as plain data, logs calls
 * as text lines and returns failures a test has scripted. The shell and the handles it gives out
 * share one State, which the handles hold weakly so they report an error once the shell is gone. A
 * typical operation takes the lock, logs its line, checks for a scripted failure and only then
 * changes the data. Callbacks from the code under test run after the lock is released, so they can
 * call back into the shell.
 */
#include "support/recording_shell.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "shell/headless_shell.hpp"

namespace sorvin::test {

using shell::ShellError;
using shell::ShellResult;
using shell::ShellStatus;

namespace {
class RecordingWindow;
class RecordingMenuItem;
}  // namespace

// The mutex guards the fields around it except loop, which is used with the mutex released, so
// that tasks and handlers it runs can call the shell.
struct RecordingShell::State {
  struct WindowData {
    shell::PhysicalPosition position;
    shell::PhysicalSize outer_size;
    double scale_factor = 1.0;
    bool visible = false;
    bool focused = false;
    // Kept apart from the optional so that a scripted answer of no monitor differs from no script
    // at all.
    bool monitor_scripted = false;
    std::optional<shell::Monitor> monitor;
    // The shell owns its window objects here; they point back through a weak_ptr, which avoids an
    // ownership cycle.
    std::shared_ptr<shell::Window> handle;
  };

  mutable std::mutex mu;
  std::vector<shell::Monitor> monitors;
  std::map<std::string, WindowData, std::less<>> windows;
  std::optional<std::filesystem::path> resource_dir;
  std::shared_ptr<PasswordPrompt> password_prompt;
  // Maps an operation name to its error message. Window operations carry the label, so "a.show"
  // fails show() on window "a" alone. An entry stays in force until clear_failure.
  std::map<std::string, std::string, std::less<>> failures;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, Json>> emitted;
  std::vector<int> exit_requests;
  int restarts = 0;
  shell::WindowEventHandler window_handler;
  shell::CommandHandler command_handler;
  std::vector<std::function<void()>> visibility_watchers;
  std::shared_ptr<shell::TraySpec> tray;
  std::string tray_tooltip;
  shell::EventLoop loop;

  // Records `line`; the injected failure of `operation`, if any.
  ShellStatus record(std::string_view operation, std::string line) {
    std::lock_guard lock(mu);
    return record_locked(operation, std::move(line));
  }
  // The caller must already hold mu, which is not recursive. The line is logged before the failure
  // lookup, so a call that is made to fail still shows up in calls.
  ShellStatus record_locked(std::string_view operation, std::string line) {
    calls.push_back(std::move(line));
    if (auto it = failures.find(operation); it != failures.end())
      return std::unexpected(ShellError{it->second});
    return {};
  }
};

namespace {

class RecordingWindow final : public shell::Window {
 public:
  RecordingWindow(std::weak_ptr<RecordingShell::State> state, std::string label)
      : state_(std::move(state)), label_(std::move(label)) {}

  std::string label() const override { return label_; }

  ShellStatus show() override {
    // The change passed to act is empty because set_visible has to see the old value to tell
    // whether the watchers need to hear of it.
    return set_visible(act("show", "", [](auto&) {}), true);
  }
  ShellStatus hide() override {
    // Focus is dropped even when the window was hidden already, while the watchers hear nothing in
    // that case.
    return set_visible(act("hide", "", [](auto& w) { w.focused = false; }), false);
  }
  ShellStatus set_focus() override {
    return act("set_focus", "", [](auto& w) { w.focused = true; });
  }
  ShellResult<bool> is_visible() const override {
    return query<bool>("is_visible", [](auto& w, auto&) { return w.visible; });
  }
  ShellStatus set_position(shell::PhysicalPosition p) override {
    // The arguments go in the logged line but not in the failure name: moving window "a" to 10, 20
    // logs "a.set_position(10, 20)" and fails under "a.set_position".
    return act("set_position", fmt::format("({}, {})", p.x, p.y), [p](auto& w) { w.position = p; });
  }
  ShellStatus set_size(shell::LogicalSize s) override {
    // The log keeps the logical size the caller gave; the stored size is physical, converted with
    // the window's scale factor at the time of the call.
    return act("set_size", fmt::format("({}x{})", s.width, s.height),
               [s](auto& w) { w.outer_size = shell::to_physical(s, w.scale_factor); });
  }
  ShellResult<shell::PhysicalPosition> outer_position() const override {
    return query<shell::PhysicalPosition>("outer_position", [](auto& w, auto&) { return w.position; });
  }
  ShellResult<shell::PhysicalSize> outer_size() const override {
    return query<shell::PhysicalSize>("outer_size", [](auto& w, auto&) { return w.outer_size; });
  }
  ShellResult<std::optional<shell::Monitor>> current_monitor() const override {
    return query<std::optional<shell::Monitor>>(
        "current_monitor", [](auto& w, const RecordingShell::State& s) -> std::optional<shell::Monitor> {
          // A scripted answer wins, even an empty one. Otherwise the monitor is worked out from
          // the window's current rectangle and the monitor list.
          if (w.monitor_scripted) return w.monitor;
          return shell::monitor_for_rect(
              s.monitors,
              shell::PhysicalRect{w.position.x, w.position.y, w.outer_size.width, w.outer_size.height});
        });
  }
  ShellResult<double> scale_factor() const override {
    return query<double>("scale_factor", [](auto& w, auto&) { return w.scale_factor; });
  }

 private:
  // As a desktop does: the watchers hear of a change of visibility, outside the shell's lock.
  ShellStatus set_visible(ShellStatus acted, bool visible) {
    if (!acted) return acted;
    auto state = state_.lock();
    if (!state) return acted;
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard lock(state->mu);
      auto it = state->windows.find(label_);
      // Showing a window that is already visible succeeds silently: two show() calls in a row
      // notify the watchers once.
      if (it == state->windows.end() || it->second.visible == visible) return acted;
      it->second.visible = visible;
      watchers = state->visibility_watchers;
    }
    // Runs on a copy of the list, so a watcher can query the window or register another watcher
    // without deadlocking or disturbing the loop.
    for (const auto& watcher : watchers) watcher();
    return acted;
  }
  // Common path of the window's changing calls. A call on a removed window is logged before it
  // fails, and a scripted failure takes precedence over the closed-window error. The change runs
  // with the lock held, so it may touch only the window data and must not call the shell.
  template <class F>
  ShellStatus act(std::string_view op, std::string args, F&& change) {
    auto state = state_.lock();
    if (!state) return std::unexpected(ShellError{"the shell has gone"});
    std::lock_guard lock(state->mu);
    const std::string name = label_ + "." + std::string(op);
    if (auto r = state->record_locked(name, name + args); !r) return r;
    auto it = state->windows.find(label_);
    if (it == state->windows.end()) return std::unexpected(ShellError{"the window has been closed"});
    change(it->second);
    return {};
  }
  // The reading counterpart of act, with the same order of checks. Reads are logged as well, so
  // tests that compare the full call list must expect lines such as "a.is_visible".
  template <class T, class F>
  ShellResult<T> query(std::string_view op, F&& read) const {
    auto state = state_.lock();
    if (!state) return std::unexpected(ShellError{"the shell has gone"});
    std::lock_guard lock(state->mu);
    const std::string name = label_ + "." + std::string(op);
    if (auto r = state->record_locked(name, name); !r) return std::unexpected(r.error());
    auto it = state->windows.find(label_);
    if (it == state->windows.end()) return std::unexpected(ShellError{"the window has been closed"});
    return read(it->second, *state);
  }

  const std::weak_ptr<RecordingShell::State> state_;
  const std::string label_;
};

// Keeps its text and enabled flag in the item, under its own mutex, so both stay readable after
// the shell is gone. Setters log through the shell first and lock the item afterwards, so the two
// mutexes are not held together.
class RecordingMenuItem final : public shell::MenuItem {
 public:
  RecordingMenuItem(std::weak_ptr<RecordingShell::State> state, std::string id, std::string text,
                    bool enabled)
      : state_(std::move(state)), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  std::string id() const override { return id_; }
  std::string text() const override {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool enabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  ShellStatus set_text(std::string text) override {
    const std::string op = "menu_item(" + id_ + ").set_text";
    // Returning here leaves the old text in place, as a refused change should look to the caller.
    if (auto r = record(op, op + "(" + text + ")"); !r) return r;
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    return {};
  }
  ShellStatus set_enabled(bool enabled) override {
    const std::string op = "menu_item(" + id_ + ").set_enabled";
    if (auto r = record(op, op + (enabled ? "(true)" : "(false)")); !r) return r;
    std::lock_guard lock(mu_);
    enabled_ = enabled;
    return {};
  }

 private:
  ShellStatus record(std::string_view op, std::string line) {
    auto state = state_.lock();
    if (!state) return std::unexpected(ShellError{"the shell has gone"});
    return state->record(op, std::move(line));
  }
  const std::weak_ptr<RecordingShell::State> state_;
  const std::string id_;
  mutable std::mutex mu_;
  std::string text_;
  bool enabled_;
};

class RecordingMenu final : public shell::Menu {
 public:
  explicit RecordingMenu(std::vector<std::shared_ptr<shell::MenuItem>> items) : items_(std::move(items)) {}
  std::vector<std::shared_ptr<shell::MenuItem>> items() const override { return items_; }

 private:
  const std::vector<std::shared_ptr<shell::MenuItem>> items_;
};

class RecordingTray final : public shell::TrayIcon {
 public:
  RecordingTray(std::weak_ptr<RecordingShell::State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  std::string id() const override { return id_; }
  ShellStatus set_icon(shell::RgbaImage icon) override {
    auto state = state_.lock();
    if (!state) return std::unexpected(ShellError{"the shell has gone"});
    std::lock_guard lock(state->mu);
    if (auto r = state->record_locked("tray.set_icon", "tray.set_icon"); !r) return r;
    // Updates the stored spec, so a test sees the new icon through tray(). The log line names the
    // call without the image.
    if (state->tray) state->tray->icon = std::move(icon);
    return {};
  }
  ShellStatus set_tooltip(std::string tooltip) override {
    auto state = state_.lock();
    if (!state) return std::unexpected(ShellError{"the shell has gone"});
    std::lock_guard lock(state->mu);
    if (auto r = state->record_locked("tray.set_tooltip", "tray.set_tooltip(" + tooltip + ")"); !r) return r;
    // The current tooltip lives apart from the spec, whose own tooltip field keeps the value given
    // to build_tray.
    state->tray_tooltip = std::move(tooltip);
    return {};
  }

 private:
  const std::weak_ptr<RecordingShell::State> state_;
  const std::string id_;
};

}  // namespace

RecordingShell::RecordingShell() : state_(std::make_shared<State>()) {
  state_->monitors = {shell::headless_default_monitor()};
  add_window(std::string(shell::kMainWindowLabel), {780, 220}, {360, 640});
}

RecordingShell::~RecordingShell() = default;

void RecordingShell::set_monitors(std::vector<shell::Monitor> monitors) {
  std::lock_guard lock(state_->mu);
  state_->monitors = std::move(monitors);
}

void RecordingShell::add_window(std::string label, shell::PhysicalPosition position,
                                shell::PhysicalSize outer_size, double scale_factor, bool visible) {
  // Handles find their data by label at each call. If a window with the same label is added again,
  // the entry is replaced, and handles to the former one act on the new data.
  auto handle = std::make_shared<RecordingWindow>(state_, label);
  std::lock_guard lock(state_->mu);
  State::WindowData data;
  data.position = position;
  data.outer_size = outer_size;
  data.scale_factor = scale_factor;
  data.visible = visible;
  data.handle = std::move(handle);
  state_->windows.insert_or_assign(std::move(label), std::move(data));
}

void RecordingShell::remove_window(std::string_view label) {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return;
    if (it->second.visible) watchers = state_->visibility_watchers;  // a shown window that goes is hidden
    // Handles given out earlier survive this, but their calls now report that the window has been
    // closed.
    state_->windows.erase(it);
  }
  // By now the entry is erased, so a watcher that looks the window up gets null.
  for (const auto& watcher : watchers) watcher();
}

void RecordingShell::set_window_geometry(std::string_view label, shell::PhysicalPosition position,
                                         shell::PhysicalSize outer_size) {
  std::lock_guard lock(state_->mu);
  // Throws std::out_of_range for an unknown label, as do the other scripting setters that use
  // at(). Setting geometry here logs no call, unlike moving the window through its handle.
  auto& w = state_->windows.at(std::string(label));
  w.position = position;
  w.outer_size = outer_size;
}

void RecordingShell::set_scale_factor(std::string_view label, double scale_factor) {
  std::lock_guard lock(state_->mu);
  // Leaves the stored outer size as it is; the new factor matters for later set_size and
  // scale_factor calls.
  state_->windows.at(std::string(label)).scale_factor = scale_factor;
}

void RecordingShell::set_current_monitor(std::string_view label, std::optional<shell::Monitor> monitor) {
  std::lock_guard lock(state_->mu);
  auto& w = state_->windows.at(std::string(label));
  // Set even when the monitor is empty, which scripts a window that is on no monitor.
  w.monitor_scripted = true;
  w.monitor = std::move(monitor);
}

void RecordingShell::set_resource_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(state_->mu);
  state_->resource_dir = std::move(dir);
}

void RecordingShell::fail(std::string operation, std::string message) {
  std::lock_guard lock(state_->mu);
  // The name must match what the operation passes to record, such as "emit", "tray.set_icon" or
  // "menu_item(x).set_text". A second call for the same name replaces the message.
  state_->failures.insert_or_assign(std::move(operation), std::move(message));
}

void RecordingShell::clear_failure(std::string_view operation) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->failures.find(operation); it != state_->failures.end()) state_->failures.erase(it);
}

std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<std::string> RecordingShell::calls_starting_with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& c : calls()) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

void RecordingShell::clear_calls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

std::vector<std::pair<std::string, Json>> RecordingShell::emitted() const {
  std::lock_guard lock(state_->mu);
  return state_->emitted;
}

std::vector<int> RecordingShell::exit_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_requests;
}

int RecordingShell::restarts() const {
  std::lock_guard lock(state_->mu);
  return state_->restarts;
}

bool RecordingShell::has_window_event_handler() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->window_handler);
}

bool RecordingShell::has_command_handler() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->command_handler);
}

std::shared_ptr<const shell::TraySpec> RecordingShell::tray() const {
  std::lock_guard lock(state_->mu);
  // Shares the live spec rather than copying it, so a later set_icon shows through a pointer
  // obtained earlier.
  return state_->tray;
}

std::string RecordingShell::tray_tooltip() const {
  std::lock_guard lock(state_->mu);
  return state_->tray_tooltip;
}

shell::WindowEvent RecordingShell::inject_window_event(std::string_view label, shell::WindowEvent event) {
  shell::WindowEventHandler handler;
  std::shared_ptr<shell::Window> window;
  {
    std::lock_guard lock(state_->mu);
    handler = state_->window_handler;
    window = state_->windows.at(std::string(label)).handle;
  }
  // The handler is a copy and runs unlocked, so it may use the window it is given. The event is
  // returned as the handler leaves it, or unchanged when none is set.
  if (handler) handler(window, event);
  return event;
}

void RecordingShell::click_tray(shell::TrayIconEvent event) {
  // The shared pointer keeps the spec and its callbacks alive during the call, even if the
  // callback builds a new tray.
  std::shared_ptr<shell::TraySpec> tray = std::const_pointer_cast<shell::TraySpec>(this->tray());
  if (tray && tray->on_icon_event) tray->on_icon_event(event);
}

void RecordingShell::choose_menu_item(std::string_view id) {
  std::shared_ptr<shell::TraySpec> tray = std::const_pointer_cast<shell::TraySpec>(this->tray());
  if (tray && tray->on_menu_event) tray->on_menu_event(id);
}

std::optional<shell::CommandResult> RecordingShell::invoke_command(std::string_view name, const Json& args,
                                                                   std::chrono::milliseconds timeout) {
  shell::CommandHandler handler;
  {
    std::lock_guard lock(state_->mu);
    handler = state_->command_handler;
  }
  if (!handler) return std::nullopt;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<shell::CommandResult> result;
  };
  // Shared with the reply callback, because a handler may answer after the timeout, when this
  // function has already returned.
  auto slot = std::make_shared<Slot>();
  handler(name, args, [slot](shell::CommandResult result) {
    std::lock_guard lock(slot->mu);
    // The first answer counts; later ones are ignored.
    if (!slot->result) slot->result.emplace(std::move(result));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  // A handler that answers before returning has already filled the slot, so the predicate holds at
  // once and there is no wait.
  slot->cv.wait_for(lock, timeout, [&] { return slot->result.has_value(); });
  // Empty after a timeout, which the caller cannot tell from having no command handler.
  return slot->result;
}

shell::ShellStatus RecordingShell::request_exit_from_system() {
  // Passes no exit code, unlike request_exit, and leaves both the call log and exit_requests
  // untouched.
  return state_->loop.request_exit(std::nullopt);
}

std::optional<int> RecordingShell::run_pending(const shell::RunEventHandler& handler) {
  auto code = state_->loop.run_pending(handler);
  // An empty code also leaves here, since an empty optional differs from the restart code. Only a
  // restart is counted, and it is then reported as exit code 0.
  if (code != shell::kRestartExitCode) return code;
  std::lock_guard lock(state_->mu);
  ++state_->restarts;
  return 0;
}

std::shared_ptr<shell::Window> RecordingShell::window(std::string_view label) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->windows.find(label);
  return it == state_->windows.end() ? nullptr : it->second.handle;
}

ShellResult<std::vector<shell::Monitor>> RecordingShell::monitors() const {
  std::lock_guard lock(state_->mu);
  if (auto r = state_->record_locked("monitors", "monitors"); !r) return std::unexpected(r.error());
  return state_->monitors;
}

ShellStatus RecordingShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(state_->mu);
  if (auto r = state_->record_locked("emit", fmt::format("emit({}, {})", event, dump_json(payload))); !r)
    return r;
  // Reached only when no failure is scripted, so a refused emit appears in calls but not in
  // emitted.
  state_->emitted.emplace_back(std::string(event), payload);
  return {};
}

void RecordingShell::set_password_prompt(std::shared_ptr<PasswordPrompt> prompt) {
  std::lock_guard lock(state_->mu);
  state_->password_prompt = std::move(prompt);
}

std::shared_ptr<PasswordPrompt> RecordingShell::password_prompt() const {
  std::lock_guard lock(state_->mu);
  return state_->password_prompt;
}

std::optional<std::filesystem::path> RecordingShell::resource_dir() const {
  std::lock_guard lock(state_->mu);
  // Logs directly instead of through record_locked because the optional result has no room for an
  // error: a scripted failure becomes nullopt and its message is dropped.
  state_->calls.push_back("resource_dir");
  if (state_->failures.contains(std::string_view("resource_dir"))) return std::nullopt;
  return state_->resource_dir;
}

void RecordingShell::set_window_event_handler(shell::WindowEventHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->window_handler = std::move(handler);
}

void RecordingShell::set_command_handler(shell::CommandHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->command_handler = std::move(handler);
}

void RecordingShell::watch_visibility(std::function<void()> on_change) {
  std::lock_guard lock(state_->mu);
  // Watchers accumulate and stay registered for the shell's life. They are called on whichever
  // thread changes the visibility.
  state_->visibility_watchers.push_back(std::move(on_change));
}

ShellResult<std::shared_ptr<shell::MenuItem>> RecordingShell::build_menu_item(std::string id,
                                                                              std::string text,
                                                                              bool enabled) {
  // Formatted before id and text are moved into the item below.
  const std::string line =
      fmt::format("build_menu_item({}, {}, {})", id, text, enabled ? "enabled" : "disabled");
  if (auto r = state_->record("build_menu_item", line); !r) return std::unexpected(r.error());
  return std::make_shared<RecordingMenuItem>(state_, std::move(id), std::move(text), enabled);
}

ShellResult<std::shared_ptr<shell::Menu>> RecordingShell::build_menu(
    std::vector<std::shared_ptr<shell::MenuItem>> items) {
  std::vector<std::string> ids;
  // Null items are accepted and logged as "<null>", so a menu with a missing entry can still be
  // checked by its call line.
  for (const auto& item : items) ids.push_back(item ? item->id() : "<null>");
  if (auto r = state_->record("build_menu", fmt::format("build_menu({})", fmt::join(ids, ", "))); !r) {
    return std::unexpected(r.error());
  }
  return std::make_shared<RecordingMenu>(std::move(items));
}

ShellResult<std::shared_ptr<shell::TrayIcon>> RecordingShell::build_tray(shell::TraySpec spec) {
  std::lock_guard lock(state_->mu);
  if (auto r = state_->record_locked("build_tray", "build_tray(" + spec.id + ")"); !r) {
    return std::unexpected(r.error());
  }
  // The tooltip and id are read before the spec is moved into the state. A tray built earlier is
  // replaced, while a scripted failure above leaves it in place.
  state_->tray_tooltip = spec.tooltip;
  auto tray = std::make_shared<RecordingTray>(state_, spec.id);
  state_->tray = std::make_shared<shell::TraySpec>(std::move(spec));
  return tray;
}

ShellStatus RecordingShell::post(std::function<void()> task) {
  // A scripted failure returns before the task reaches the loop, so the task is never run.
  if (auto r = state_->record("post", "post"); !r) return r;
  return state_->loop.post(std::move(task));
}

ShellStatus RecordingShell::request_exit(int code) {
  {
    std::lock_guard lock(state_->mu);
    // Added before the failure check, so a refused request is counted too. The block ends before
    // the loop is told, which keeps the mutex free for whatever the loop does in response.
    state_->exit_requests.push_back(code);
    if (auto r = state_->record_locked("request_exit", fmt::format("request_exit({})", code)); !r) return r;
  }
  // After the end the real shell exits the process directly; the double only records the request.
  (void)state_->loop.request_exit(code);
  return {};
}

ShellStatus RecordingShell::request_restart() {
  {
    std::lock_guard lock(state_->mu);
    // Restarts share the list with exits: request_exit(3) followed by request_restart() leaves 3
    // and then the restart code.
    state_->exit_requests.push_back(shell::kRestartExitCode);
    if (auto r = state_->record_locked("request_restart", "request_restart"); !r) return r;
  }
  (void)state_->loop.request_exit(shell::kRestartExitCode);
  return {};
}

int RecordingShell::run(shell::RunEventHandler handler) {
  (void)state_->record("run", "run");
  const int code = state_->loop.run(handler);
  // The restart is counted when the loop ends with that code, not when it is requested, so
  // restarts() stays unchanged while a request is pending.
  if (code != shell::kRestartExitCode) return code;
  std::lock_guard lock(state_->mu);
  ++state_->restarts;
  return 0;
}

}  // namespace sorvin::test
