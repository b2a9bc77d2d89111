// Every period, deadline and budget of the program, with the production values as defaults. Tests shrink
// them so nothing waits real seconds. Each module keeps its own group here.
#pragma once

#include <chrono>

namespace sorvin {

using namespace std::chrono_literals;

struct Timings {
  // --- start-up and local state ---
  std::chrono::milliseconds keychain_read_deadline = 5s;
  std::chrono::milliseconds keychain_delete_deadline = 5s;
  std::chrono::milliseconds keychain_write_deadline = 5s;
  // While the keyring holding the pairing is locked, it is asked again this often (without a prompt) until it
  // has been unlocked.
  std::chrono::milliseconds keychain_locked_recheck = 30s;
  // How long a reveal or a put-back waits for the person to prove who they are.
  std::chrono::milliseconds unlock_check_deadline = 120s;

  // --- shutdown ---
  // The shutdown's wait for the shared state's lock (past it, the loops are not told to stop).
  std::chrono::milliseconds shutdown_state_lock_wait = 2s;
  // The watchdog ends the process (or restarts it) this long after the shutdown began, whatever still hangs.
  std::chrono::milliseconds shutdown_watchdog = 10s;

  // --- engine: start-up wait, ping and the budget of each command (the budget covers writing the line) ---
  std::chrono::milliseconds engine_ready_wait = 60s;
  std::chrono::milliseconds engine_ping_budget = 20s;
  std::chrono::milliseconds engine_hold_budget = 900s;
  std::chrono::milliseconds engine_submit_budget = 600s;
  std::chrono::milliseconds engine_abandon_budget = 120s;
  std::chrono::milliseconds engine_heartbeat_budget = 30s;
  std::chrono::milliseconds engine_wall_abandon_budget = 60s;
  std::chrono::milliseconds engine_wall_code_budget = 180s;
  std::chrono::milliseconds engine_edits_budget = 180s;
  std::chrono::milliseconds engine_handoff_status_budget = 5s;
  std::chrono::milliseconds engine_focus_handoff_budget = 10s;
  std::chrono::milliseconds engine_shutdown_write = 1s;

  // --- engine pool drain at shutdown, engine start-up and the browser download ---
  // The shutdown's wait for the pool lock, the one deadline for every engine to exit (counted from when the
  // lock was had) and the wait after killing one engine.
  std::chrono::milliseconds shutdown_pool_lock_wait = 2s;
  std::chrono::milliseconds shutdown_engines_deadline = 6s;
  std::chrono::milliseconds shutdown_kill_wait = 1s;
  // The interpreter's answer to "which Chromium build?"; a hung interpreter is killed with its group.
  std::chrono::milliseconds revision_query_deadline = 60s;
  // The browser installer is stopped when it writes nothing on either stream for this long (a slow but
  // moving download is never cut short).
  std::chrono::milliseconds browser_install_stall = 5min;
  // The resume workshop's text extraction and document edit; a hung script is killed with its group, so its
  // workshop can be handed out again.
  std::chrono::milliseconds workshop_extract_deadline = 5min;
  std::chrono::milliseconds workshop_apply_deadline = 5min;

  // --- panel window placement ---
  // A move is saved once the panel has rested this long (a drag writes the settings once).
  std::chrono::milliseconds panel_position_save_delay = 500ms;
  // A scale change is logged this long after it, once the window has its new size.
  std::chrono::milliseconds panel_scale_log_delay = 250ms;
  // The panel is first shown once its page has measured its first screen; a page that has not after this
  // long (it failed to load) still gets its window, at the largest height.
  std::chrono::milliseconds panel_first_show_wait = 20s;

  // --- tray ---
  // The pause between two refreshes of the tray icon (a fresh pause after each refresh's work).
  std::chrono::milliseconds tray_tick = 166ms;

  // --- keep-awake ---
  // The longest the power-management service may take to grant the request.
  std::chrono::milliseconds keep_awake_call_timeout = 2s;

  // --- holds: the decision long poll ---
  // The pause while nothing is held, after a failed poll, and after a reply whose decisions were all decided
  // while a pick they name is still held (an approval the job loop has not finished yet).
  std::chrono::milliseconds hold_decision_idle = 5s;
  std::chrono::milliseconds hold_decision_retry = 20s;
  std::chrono::milliseconds hold_decision_decided_pause = 20s;
  // Polls that come back at once still start at least this far apart.
  std::chrono::milliseconds hold_decision_min_gap = 1s;

  // --- fill run ---
  // A fill without a resume file waits this long for a transfer of one of its resumes, looking this often.
  std::chrono::milliseconds fill_resume_wait = 30s;
  std::chrono::milliseconds fill_resume_check = 250ms;

  // --- receipts ---
  // Receipts that could not be filed are sent again no more often than this.
  std::chrono::milliseconds pending_receipt_retry = 60s;

  // --- backend client ---
  // Every backend request: connecting, then the whole exchange (sending and reading the whole reply body).
  // No request sets a time-out of its own; the 45 s is also the only bound on the long polls.
  std::chrono::milliseconds api_connect_timeout = 10s;
  std::chrono::milliseconds api_request_timeout = 45s;

  // --- updates ---
  // From the end of one update check to the start of the next.
  std::chrono::milliseconds update_check_period = 6h;
  // The whole download of a release package (the backend requests' time-out is too short for it).
  std::chrono::milliseconds update_download_timeout = 10min;

  // --- background loops ---
  // From the end of one heartbeat to the start of the next.
  std::chrono::milliseconds heartbeat_period = 30s;
  // A refused device token is checked again with one heartbeat this long after the refusal.
  std::chrono::milliseconds token_reverify_delay = 5s;
  // The acknowledgement loop's sleep before each cycle.
  std::chrono::milliseconds ack_period = 2s;
  // The pull loop: its sleep while unpaired or paused, its pause between cycles while full (cut short by a
  // hand-off wake), and one step of its failure wait (which lasts `pull_failure_steps` steps unless a retry
  // is asked for).
  std::chrono::milliseconds pull_idle_wait = 20s;
  std::chrono::milliseconds pull_full_wait = 1s;
  std::chrono::milliseconds pull_failure_step = 1s;
  int pull_failure_steps = 20;
  // The needs-you refresher looks at the panel window once per tick and, while it shows, refreshes the list
  // this often (counted from the start of a refresh).
  std::chrono::milliseconds needs_you_tick = 1s;
  std::chrono::milliseconds needs_you_refresh_every = 20s;
  // The hand-off task's wait between passes (cut short by its wake signal).
  std::chrono::milliseconds handoff_pass_wait = 2s;
  // The job loop's sleep before each pass.
  std::chrono::milliseconds job_pass_wait = 2s;
};

}  // namespace sorvin
