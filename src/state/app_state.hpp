// AppState: everything that changes while the worker runs, behind one lock (`App::state`). Take the lock only
// for short in-memory steps and the small file rewrites that go with them (save_config, persist_notices,
// save_resume_kit); never across a backend request, an engine request, a fill or a sleep (debug builds
// check this). To call the backend, copy the client out under the lock and call with the copy:
//
//   BackendClient client = copy_backend_client(*app.state);
//   auto reply = post_heartbeat(client, ...);   // lock released
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/client.hpp"
#include "api/needs_you.hpp"
#include "api/picks.hpp"
#include "api/queue_state.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/threads.hpp"
#include "common/time.hpp"
#include "config/config.hpp"
#include "config/notices.hpp"
#include "state/server_clock.hpp"
#include "state/state_changes.hpp"
#include "state/state_records.hpp"

namespace sorvin {

// The worker's activity (`AppState::phase`). Everything above kPhaseIdle counts as applying.
inline constexpr std::uint8_t kPhaseUnpaired = 0;
inline constexpr std::uint8_t kPhaseIdle = 1;
inline constexpr std::uint8_t kPhaseFilling = 2;
inline constexpr std::uint8_t kPhaseHeldWork = 3;  // the engine works on a held form

using TextSet = std::unordered_set<std::string>;
template <class V>
using TextMap = std::unordered_map<std::string, V>;

struct AppState {
  // Every member at its initial value; `phase` from whether `client` holds a device token.
  AppState(Config config, BackendClient client, SteadyTime now);

  // --- settings and backend ---
  Config config;         // the only live copy of the settings; saved with save_config under the lock
  BackendClient client;  // its device token is the paired flag
  std::uint8_t phase = kPhaseUnpaired;
  bool offline = true;  // set until the backend is first reached
  std::optional<OutageStart> outage;
  std::optional<std::string> offline_notice_id;  // the open "offline" notice of the outage
  std::optional<SteadyTime> pull_trouble_since;
  std::optional<SysTime> pull_trouble_since_at;
  std::optional<ServerReading> server_clock;  // read through server_now (state/server_clock.hpp)
  std::optional<QuietHours> quiet_window;
  AtsHoldWindows ats_hold_windows;
  bool auto_mode = false;

  // --- picks in flight ---
  std::deque<QueuedPick> pick_queue;        // oldest first
  std::optional<std::string> current_pick;  // the pick of the fill running now
  TextSet filling_picks;
  std::deque<HoldClose> hold_closes;  // oldest first
  std::deque<RefillItem> refills;
  std::deque<RelayedCode> wall_codes;
  std::deque<RelayedEdits> pending_edits;
  TextMap<HeldPick> held_picks;  // keyed by pick id
  // Hold ids of closed holds whose held_picks.json entries are dropped once the lock is let go
  // (forget_left_holds): no file is written under this lock.
  std::vector<std::string> holds_leaving;
  TextSet refill_wait_logged;  // hold ids
  std::vector<HandoffSlot> handoff_slots;
  TextMap<SteadyTime> handoff_opened;
  TextMap<SteadyTime> handoff_checked_at;
  TextSet handoff_waiting_logged;  // pick ids
  TextMap<std::uint32_t> receipt_refusals;
  SteadyTime next_receipt_retry{};  // kept receipts are not sent again before it
  SteadyTime next_fill_at{};        // no new fill starts before it
  std::optional<SteadyTime> handoff_asked_at;
  std::optional<SteadyTime> reverify_since;
  std::uint32_t resume_missing_streak = 0;
  std::uint64_t finished_count = 0;
  bool paused = false;
  bool retry_requested = false;
  bool pulled_once = false;
  bool shutting_down = false;
  // The same flag object as the engine pool's: readable without either lock.
  std::shared_ptr<std::atomic<bool>> free_slot = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<WakeSignal> pull_wake = std::make_shared<WakeSignal>();
  std::shared_ptr<WakeSignal> handoff_wake = std::make_shared<WakeSignal>();

  // --- what the panel shows ---
  std::optional<std::string> current_label;  // "Applying to " + it
  std::optional<std::string> activity_company;
  std::string status_line;
  float fill_progress = 0.0f;
  bool handoff_filling = false;
  std::string handoff_label;
  std::optional<HandoffFill> handoff_fill;
  std::optional<std::string> error_code;  // sent with the heartbeat
  // No engine could be started. Unlike `error_code` (which the next good pull clears) it stays until an
  // engine starts, and the error shown falls back to it (see shown_error_code).
  bool engine_unavailable = false;
  std::deque<LogRow> today_rows;            // newest first, at most kMaxTodayRows
  std::deque<LogRow> skipped_rows;          // newest first, at most kMaxSkippedRows
  std::vector<ResumeRendition> resume_kit;  // mirrored in resumes.json
  bool resume_kit_busy = false;
  std::optional<std::string> resume_kit_error;
  std::vector<NeedsYouRow> needs_you_rows;
  bool needs_you_loading = true;  // until the first needs-you refresh ends
  bool needs_you_offline = false;
  PanelTab active_tab = PanelTab::queue;
  NoticeList notices;  // newest first
  std::optional<SetupState> setup;
  std::optional<UpdateShown> update_shown;
  std::optional<std::string> update_error;
  bool update_busy = false;
  bool pairing_submitting = false;
  std::optional<std::string> pairing_error;

  // --- resume transfers and background task flags ---
  TextSet pending_uploads;  // resume ids still to be saved to the account
  TextSet transfers_in_flight;
  TextMap<std::string> no_bytes_resumes;  // resume id -> SHA-256
  TextSet workshops_running;
  TextSet resume_requeue_asked;  // pick ids whose resume park was sent back; left when pulled again
  bool lockbox_sync_running = false;
  bool lock_key_running = false;

  bool paired() const { return client.device_token() != nullptr; }

  // What the idle loops sleep on; told at each release of the state lock (see state_changes.hpp).
  std::shared_ptr<StateChanges> changes = std::make_shared<StateChanges>();
  void on_release() const {
    if (changes) changes->note(work_marks(*this));
  }
};

inline constexpr std::string_view kEngineUnavailableCode = "E_ENGINE_UNAVAILABLE";

// The error the panel, the tray and the heartbeat show: `error_code`, else the engine-unavailable code while
// no engine could be started.
inline std::optional<std::string> shown_error_code(const AppState& state) {
  if (state.error_code) return state.error_code;
  if (state.engine_unavailable) return std::string(kEngineUnavailableCode);
  return std::nullopt;
}

// The shared state's lock and its guard.
using SharedState = Guarded<AppState, LockRole::app_state>;
using StateGuard = SharedState::Guard;
// A look that changes nothing: its release tells nobody.
using StateReadGuard = SharedState::ReadGuard;

// Builds the state at start-up from the settings, the client, resumes.json and notices.json. Never fails: a
// missing or broken file gives an empty list, without a log line, and is not rewritten here.
AppState load_app_state(Config config, BackendClient client, const Clock& clock = real_clock());

// Copies the client out under the lock; the copy shares the HTTP client and the user session.
BackendClient copy_backend_client(SharedState& state);

}  // namespace sorvin
