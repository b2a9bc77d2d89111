// The panel state: the one snapshot the panel page draws from, pushed on "worker://state" and returned by
// `get_state`. It holds copies of everything it shows (never references into AppState), so it is built
// under the state lock and written after the lock is released. Its JSON form is fixed: one compact object
// with its 27 members always present in the order below ("or null" members written as null, empty lists as
// []), read by the page key by key (ui/src/logic/panel_state_contract.js checks the same shape).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/picks.hpp"                 // ResumeRendition
#include "browser/install_chromium.hpp"  // SetupState
#include "common/json.hpp"
#include "common/time.hpp"
#include "records/engine_result.hpp"  // ParkOption
#include "state/state_records.hpp"    // LogRow, LogMark, PanelTab

namespace sorvin {

enum class PanelScreen : std::uint8_t { pairing = 0, panel = 1, setup = 2, onboarding = 3 };
enum class PanelConnection : std::uint8_t { online = 0, offline = 1 };
enum class RunState : std::uint8_t { idle = 0, filling = 1, paused = 2, error = 3 };
enum class TrailingTone : std::uint8_t { steel = 0, warning = 1, none = 2 };
enum class AnswerLayout : std::uint8_t {
  none = 0,
  text = 1,
  date = 2,
  select = 3,
  multi = 4,
  chips = 5,
  yes_no = 6
};

std::string_view panel_screen_name(PanelScreen value);
std::string_view panel_connection_name(PanelConnection value);
std::string_view run_state_name(RunState value);
std::string_view trailing_tone_name(TrailingTone value);
std::string_view answer_layout_name(AnswerLayout value);
std::string_view panel_tab_name(PanelTab value);

// The application being filled now.
struct CurrentJob {
  std::string title;
  std::string status_line;
  float progress = 0.0f;  // written in its shortest round-trip form; null when not finite
  std::optional<std::string> note;
  bool handoff = false;
};

// The held form closest to its deadline.
struct HeldCard {
  std::string line;
  bool urgent = false;
  bool awaiting_code = false;
};

struct QueueRow {
  std::string pick_id;
  std::string letter;
  std::string title;
  std::string meta;
  std::string trailing;
  TrailingTone trailing_tone = TrailingTone::steel;
};

struct PanelCounts {
  std::uint32_t queued = 0;
  std::uint32_t today = 0;
  std::uint32_t per_hour = 0;
};

struct PanelSettings {
  bool keep_awake = true;
  std::uint32_t pace_per_hour = 12;
  bool auto_mode = false;
};

struct PairingState {
  bool submitting = false;
  std::optional<std::string> error_code;
};

struct PanelBanner {
  std::string title;
  std::string body;
};

struct NeedsYouPanelRow {
  std::string pick_id;
  std::string role;
  std::string company;
  std::string reason_text;
  std::optional<std::string> question_text;
  std::string parked_ago;
  bool handed_off = false;
  std::optional<std::string> original_reason_text;
  std::optional<std::string> kind_chip;
  bool needs_resume = false;
  bool account_wall = false;
  std::optional<std::string> portal_host;
  AnswerLayout answer_layout = AnswerLayout::none;
  std::vector<ParkOption> options;
  bool show_it = false;
  std::optional<std::string> kind;
  std::optional<std::string> question_id;
};

struct NeedsYouPanel {
  std::vector<NeedsYouPanelRow> rows;
  std::uint32_t count = 0;
  bool offline = false;
  bool loading = false;
};

struct UpdateOffer {
  std::string version;
  std::string notes;
  bool downloading = false;
  bool ready = false;
  std::optional<std::string> error_code;
  bool busy = false;
};

// The resume kit's rows are the kit's own records, with `on_this_device` and `sync_state` worked out.
using ResumeKitEntry = ResumeRendition;

struct PanelState {
  PanelScreen screen = PanelScreen::pairing;
  PanelConnection connection = PanelConnection::online;
  RunState run_state = RunState::idle;
  bool paused = false;
  std::string headline;
  std::optional<std::string> subhead;
  std::optional<CurrentJob> current;
  std::optional<HeldCard> held;
  std::vector<QueueRow> queue;
  std::vector<LogRow> today;
  std::vector<LogRow> skipped;
  PanelCounts counts;
  PanelSettings settings;
  PairingState pairing;
  std::optional<std::string> error_code;
  bool loading = true;
  std::vector<ResumeKitEntry> resume_kit;
  bool resume_kit_busy = false;
  std::optional<std::string> resume_kit_error;
  std::optional<PanelBanner> resume_kit_banner;
  std::optional<std::string> resume_breaker_message;
  std::optional<SetupState> setup;
  NeedsYouPanel needs_you;
  PanelTab active_tab = PanelTab::queue;
  std::optional<PanelBanner> google_signin_nudge;
  std::optional<UpdateOffer> update;
  std::uint32_t notices_unread = 0;
  // Not sent: the first backend time at which a text above may read differently with nothing but time
  // passing, or through what the state lock does not guard (the engine pool's free-slot flag); none when
  // only a change of the state or of the disk changes it.
  std::optional<SysTime> changes_by_itself;
};

// The snapshot as compact JSON text, members in the fixed order (invalid UTF-8 in a text becomes U+FFFD). The
// push sends it as it is, and `get_state` replies with it read back.
std::string serialize_panel_state(const PanelState& state);

// A 32-bit float as JSON: the number whose shortest decimal form reads back as the same float, so it is
// written as "0.33333334", not with the digits of the double it widens to; null when not finite.
Json float_json(float value);

}  // namespace sorvin
