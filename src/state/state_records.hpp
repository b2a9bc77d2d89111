// The records the shared state keeps for the job loops, the holds, the hand-offs and the panel. Each is made
// and changed by the module that owns it; only the shape lives here, so every module can reach them
// through AppState.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/decisions.hpp"
#include "api/picks.hpp"
#include "browser/install_chromium.hpp"  // SetupState
#include "common/clock.hpp"
#include "common/time.hpp"
#include "sidecar/run_outcome.hpp"

namespace sorvin {

// A pulled pick waiting in the queue for a fill.
struct QueuedPick {
  PullPick pick;
  SteadyTime pulled_at{};  // when the pull loop queued it
  bool acked = false;      // the backend confirmed it (acknowledgement loop)
};

// A filled form held open in an engine for the person's approval (the value of `held_picks`, keyed by pick
// id). Its pick alone is also kept in held_picks.json, keyed by `hold_id`.
struct HeldPick {
  PullPick pick;
  std::string hold_id;  // the backend's hold id
  std::vector<HoldField> fields;
  std::string engine_hold_id;  // the engine's id of the held form
  std::optional<std::string> resume_filename;
  std::optional<std::string> resume_format;
  std::set<std::string> applied_edit_ids;
  std::int64_t refill_count = 0;
  std::uint64_t slot = 0;  // the engine slot whose browser holds the form
  // The engine result kept while the form waits on a code wall.
  std::shared_ptr<const RunOutcome> wall_outcome;
  SysTime expires_at{};
  // Present while a code wall is open on the form (the form "awaits a code").
  std::optional<SysTime> code_expires_at;
  // alias: edits_applied_at; until then (server time) the form counts as just edited on the page.
  std::optional<SysTime> edited_until;
  bool engine_closed = false;
  bool applying_edits = false;
  // The last code the page refused: relayed again by a later decision, it is not typed a second time.
  std::optional<std::string> refused_code;
};

// Why a hold left the worker; the byte values are fixed.
enum class HoldCloseReason : std::uint8_t {
  Skipped = 0,
  TimedOut = 1,
  Refill = 2,
  Closed = 3,
  Unpaired = 4,
  CodeWindowClosed = 5,
};

// A closed hold the job loop still has to finish in the engine (oldest first).
struct HoldClose {
  HeldPick held;
  HoldCloseReason reason = HoldCloseReason::Closed;
};

// A held pick whose hold expired and is filled again.
struct RefillItem {
  PullPick pick;
  std::string hold_id;  // the hold being renewed
  std::int64_t refill_count = 0;
  bool expired_offline = false;  // made by the recovery of holds that expired while offline
};

// A code typed on the phone for a held form's code wall.
struct RelayedCode {
  std::string pick_id;
  std::string hold_id;
  std::string code;
};

// Reviewer edits for one held form, waiting to be applied.
struct RelayedEdits {
  std::string pick_id;
  std::string hold_id;
  std::vector<EditRelay> edits;
};

// A pick handed off to the person in an engine's browser window; never changed after creation.
struct HandoffSlot {
  std::string pick_id;
  std::string company;
  std::string title;
  std::optional<std::string> hold_id;  // the engine's hold id, when it gave one
  SteadyTime opened_at{};
  std::uint64_t slot = 0;
};

// The hand-off fill being run, as the panel shows it.
struct HandoffFill {
  std::string pick_id;
  std::string title;
  std::string status;
  float progress = 0.0f;
};

enum class LogMark : std::uint8_t { receipt = 0, skipped = 1, asked = 2, code = 3 };

// One row of the panel's activity lists.
struct LogRow {
  std::string id;    // UUID v4
  std::string time;  // local time of day, e.g. "3:07p"
  std::string text;
  LogMark mark = LogMark::receipt;
};

// Rows kept in the today and skipped lists.
inline constexpr std::size_t kMaxTodayRows = 200;
inline constexpr std::size_t kMaxSkippedRows = 100;

enum class PanelTab : std::uint8_t { queue = 0, today = 1, skipped = 2, needs_you = 3 };

// When the current network outage began: the instant gives its length, the UTC time its clock times.
struct OutageStart {
  SteadyTime since{};
  SysTime since_at{};
};

// The update the panel offers.
struct UpdateShown {
  std::string version;
  std::string notes;
};

// The update found by the check, kept whole for the install command: it carries what the install needs
// (where the package is, its signature, the key it must verify with, the program file it replaces).
struct PendingUpdate {
  std::string version;
  std::string notes;
  std::string package_url;
  std::string signature;   // the text of the package's minisign signature
  std::string public_key;  // base64 of the minisign public-key file
  std::filesystem::path program;
  std::uint64_t max_package_bytes = 0;
};

}  // namespace sorvin
