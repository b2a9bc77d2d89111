// The fill run: one pick from the queue through an engine. It claims an engine slot, makes sure a resume file
// is on this computer (waiting briefly for a transfer under way), looks up the saved job-site sign-in, sends
// the engine "hold" while the panel shows its progress, and then, by the engine's answer, hands the pick off
// to the person, parks it, files a receipt, opens a hold for approval, or in auto mode submits the form.
//
// Runs in the caller's task (the job loop or the hand-off task), which awaits it. The shared-state lock is
// taken only for short steps and the pool lock only inside the pool's own operations; neither is held across
// an engine or backend request, the sign-in lookup or a sleep. Progress lines never wait for the shared-state
// lock: one that finds it taken is dropped. The job-site password lives only for the one "hold" command and
// is wiped on every road out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/picks.hpp"
#include "api/queue_state.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/protocol.hpp"
#include "state/app_state.hpp"
#include "state/state_records.hpp"

namespace sorvin {

class App;

inline constexpr std::int64_t kDefaultHoldSeconds = 1200;
inline constexpr std::string_view kOtherAtsKey = "other";
// A hand-off whose pick waited this long in the queue is announced as opened late.
inline constexpr std::chrono::seconds kLateHandoff{900};
// The missing-resume streak at which new fills stop.
inline constexpr std::uint32_t kResumeMissingTrip = 2;

inline constexpr std::string_view kOpeningThePosting = "opening the posting";
inline constexpr std::string_view kEngineStoppedBeforeHeld = "the engine stopped before the form was held";
inline constexpr std::string_view kWorkerStoppedBeforeHeld = "the worker stopped before the form was held";
inline constexpr std::string_view kPageLostBeforeSubmit = "the page was lost before it could be submitted";
inline constexpr std::string_view kParkedAbandonReason = "the pick was parked";
inline constexpr std::string_view kNoLongerOursReason = "the pick is no longer this worker's";
inline constexpr std::string_view kResumeUnresolved = "no resume on this account resolved on this device";
inline constexpr std::string_view kResumeNotOnFile = "no resume on file for this account";
inline constexpr std::string_view kPortalLocked = "portal_locked";

// The kit files a fill sends: the first PDF and the first other file among the renditions, in list order.
struct ResumeChoice {
  std::optional<std::filesystem::path> resume_path;      // not a PDF
  std::optional<std::filesystem::path> resume_pdf_path;  // extension "pdf" in any ASCII case
  bool any() const { return resume_path || resume_pdf_path; }
};
ResumeChoice pick_resume_file(const std::vector<ResumeRendition>& renditions);

// The saved job-site sign-in for a posting.
struct PortalLookup {
  enum class Kind {
    None,      // not a Workday job, or its link has no Workday host
    NoSecret,  // no saved (or no readable) sign-in for `host`
    NoAnswer,  // the credential store did not answer in time
    Login,     // `login` holds it
  };
  Kind kind = Kind::None;
  std::string host;
  std::optional<EnginePortalLogin> login;
};
// Blocking: reads the job-site index and the credential store.
PortalLookup lookup_portal_login(const Keychain& keychain, std::string_view url, std::string_view ats);

// How many sign-ins lookups have handed out, and how many of them have been wiped since (a fill's sign-in is
// wiped before the fill returns, whatever road it takes).
struct PortalLoginCounts {
  std::uint64_t handed_out = 0;
  std::uint64_t wiped = 0;
};
PortalLoginCounts portal_login_counts();

// The window a form is held for: the entry of `ats` (exact text), else the "other" entry, else 1200; an
// entry of 0 seconds gives 1200 too.
std::int64_t hold_seconds_for(const AtsHoldWindows& windows, std::string_view ats);

// The parts of the "hold" command that do not come from the pick.
struct HoldCommandInputs {
  std::filesystem::path shots_dir;
  std::filesystem::path profile_dir;
  std::uint16_t cdp_port = 0;
  ResumeChoice resume;
  std::int64_t hold_seconds = kDefaultHoldSeconds;
  std::optional<EngineLlm> llm;
  std::optional<EnginePortalLogin> portal;
};
EngineCommand hold_command(const PullPick& pick, HoldCommandInputs inputs);

// The progress observer of a fill: "step {} of {}, {}" and step / of (0 when of is 0) into the panel's
// fill display (the hand-off display for a hand-off), dropped when the shared state is busy.
ProgressObserver fill_progress_observer(SharedState& state, bool handoff);

// Drives `pick` through an engine. Success when no slot was free (the pick stays queued) or the outcome was
// settled; otherwise the error of the park, receipt or hold request that ended the run, or the engine's.
std::expected<void, std::string> fill_run(App& app, PullPick pick, std::optional<RefillItem> refill);

// Sets a tripped missing-resume breaker back once a resume file is there again, and logs it; nothing when it
// has not tripped. The caller holds the shared-state lock.
void reset_resume_breaker(AppState& state);

}  // namespace sorvin
