/*
 * Asks the engine that holds a pick's form to focus its browser window, then raises that window on
 * the desktop. focus_handoff_window copies what it needs from the slot under the state lock, lets
 * the lock go, borrows the slot's engine from the pool and parses its one reply. A closed window
 * gives up its slot. focus_handoff adds a state push for the panel, whatever the outcome.
 */
#include "panel/handoff_focus.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"
#include "shell/window_raise.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/protocol.hpp"
#include "state/app.hpp"
#include "worker/handoff.hpp"

namespace sorvin {
namespace {

bool plain_true(const Json& object, const char* key) {
  auto it = object.find(key);
  // The type is tested before get, which throws on a mismatch, so 1 or the string "true" counts as
  // false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The result points into handoff_slots: use it only while the state lock is held.
const HandoffSlot* find_slot(const AppState& state, std::string_view pick_id) {
  auto it = std::find_if(state.handoff_slots.begin(), state.handoff_slots.end(),
                         [&](const HandoffSlot& h) { return h.pick_id == pick_id; });
  return it == state.handoff_slots.end() ? nullptr : &*it;
}

struct FocusTarget {
  std::string hold_id;
  std::uint64_t slot = 0;
};

// Asks the slot's engine; the empty result when there is no engine or the request failed.
HandoffFocus ask_engine(App& app, std::string_view pick_id, const FocusTarget& target, std::stop_token stop) {
  // The bound is tested on the 64-bit number, before the cast to unsigned could shorten it.
  if (!app.pool || target.slot >= kMaxEngineSlots) return {};
  auto loan = loan_sidecar(app.pool, static_cast<unsigned>(target.slot), stop);
  if (!loan) return {};
  EngineCommand command = EngineCommand::named("focus_handoff");
  command.hold_id = target.hold_id;
  auto result =
      engine_request(loan->sidecar(), app.clock, std::move(command), app.timings.engine_focus_handoff_budget);
  // Given back before a closed window releases the slot, which ends this engine.
  give_back(std::move(*loan));
  if (!result) {
    log::warn(kWorkerLogTarget, "focus_handoff for {} failed: {}", pick_id, result.error().message);
    return {};
  }
  return read_handoff_focus(*result);
}

}  // namespace

HandoffFocus read_handoff_focus(const Json& result) {
  HandoffFocus focus;
  if (!result.is_object()) return focus;
  focus.focused = plain_true(result, "focused");
  focus.closed = plain_true(result, "closed");
  auto pid = result.find("browser_pid");
  // A number with a fraction or an exponent reads as a floating-point value and is refused with it.
  if (pid != result.end() && pid->is_number_unsigned()) {
    const auto value = pid->get<std::uint64_t>();
    // 4294967296 would wrap to 0 in the cast, so the id stays unset instead.
    if (value <= std::numeric_limits<std::uint32_t>::max())
      focus.browser_pid = static_cast<std::uint32_t>(value);
  } else if (pid != result.end() && pid->is_number_integer()) {
    const auto value = pid->get<std::int64_t>();
    // A negative id such as -1 is stored as signed and lands here; unchecked, the cast would make
    // it 4294967295.
    if (value >= 0 && value <= std::int64_t{std::numeric_limits<std::uint32_t>::max()})
      focus.browser_pid = static_cast<std::uint32_t>(value);
  }
  return focus;
}

HandoffFocus focus_handoff_window(App& app, std::string_view pick_id, std::stop_token stop) {
  std::optional<std::string> company;
  {
    auto state = app.state->lock();
    if (const HandoffSlot* slot = find_slot(*state, pick_id)) company = slot->company;
  }
  if (!company) {
    log::debug(kLogRoot, "show_it skipped: no hand-off for pick {}", pick_id);
    return {};
  }
  // Letting the browser take the foreground itself needs no permission on this desktop.
  std::optional<FocusTarget> target;
  {
    // Searched again because the first lock's pointer is no longer good. If the slot has gone or
    // has no hold id, target stays empty and the engine is not asked.
    auto state = app.state->lock();
    const HandoffSlot* slot = find_slot(*state, pick_id);
    if (slot != nullptr && slot->hold_id) target = FocusTarget{*slot->hold_id, slot->slot};
  }
  HandoffFocus focus;
  if (target) focus = ask_engine(app, pick_id, *target, stop);
  // A failed request leaves closed false, so an engine that gives no answer does not cost the pick
  // its slot.
  if (focus.closed) release_handoff_slot(app, pick_id, kReleasedBrowserClosed);

  bool raised = false;
  // The raise affects the log line alone: focused is returned as the engine gave it, even with no
  // process id.
  if (focus.focused && focus.browser_pid) {
    if (auto raiser = app.window_raiser()) raised = raiser->raise_process_window(*focus.browser_pid);
  }
  log::info(kLogRoot, "show_it for {}: focused={} raised={}", *company, focus.focused, raised);
  return focus;
}

shell::CommandResult focus_handoff(App& app, std::string_view pick_id, std::stop_token stop) {
  const HandoffFocus focus = focus_handoff_window(app, pick_id, std::move(stop));
  push_state(app);
  return Json(focus.focused);
}

}  // namespace sorvin
