// Parking: a pick the worker cannot finish without the person (a question, a sign-in or code wall, a captcha,
// a missing resume, an engine failure) is handed back to the backend with its reason, and once the backend
// has accepted it the worker forgets it: it leaves the queue, the refills, the closed holds and the held
// picks (with held_picks.json), its screenshots move under last-parked, a job-site sign-in wall is recorded
// in lockbox_walls.json, and the activity row is written. A refused park changes nothing here.
//
// Runs in the caller's task; the shared-state lock is taken twice, briefly (the client copy, the final
// bookkeeping), never across the request or the file work. Callers hold no lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/needs_you.hpp"
#include "common/clock.hpp"
#include "sidecar/run_outcome.hpp"
#include "state/app_state.hpp"
#include "state/state_records.hpp"

namespace sorvin {

inline constexpr std::string_view kEngineErrorPark = "engine_error";
inline constexpr std::string_view kAccountWallPark = "account_wall";
inline constexpr std::string_view kNeedsAnswerPark = "needs_answer";
inline constexpr std::string_view kResumeMissingPark = "resume_missing";
inline constexpr std::string_view kEmailCodeWallPark = "email_code_wall";

// The activity row of an accepted park, by its reason.
struct ParkRow {
  std::string text;
  LogMark mark = LogMark::skipped;
  friend bool operator==(const ParkRow&, const ParkRow&) = default;
};
ParkRow park_row(const ParkInfo& info, std::string_view company);

// The job-site host a park reports: only for an account wall on a job whose tracking system is "workday"
// (any case), the job link's canonical host when it has one.
std::optional<std::string> park_portal_host(const ParkInfo& info, const PullJob& job);

// Sends the park and, when accepted, does the bookkeeping above. The error is "park refused: <code>".
std::expected<void, std::string> park_pick(const ParkInfo& info, SharedState& state, const PullPick& pick,
                                           const Clock& clock);

// A park that must reach the backend: it is kept in pending_parks.json (one per pick) before it is sent, and
// a refused one stays there for retry_kept_parks, so the pick is never left neither filled nor parked. The
// error is "park refused: <code>".
std::expected<void, std::string> park_pick_kept(const ParkInfo& info, SharedState& state,
                                                const PullPick& pick, const Clock& clock);

// The park after an engine failure: reason "engine_error" with `detail` as the blocked reason, kept until
// the backend takes it. Once the shutdown has begun (it ends the engines) the park is only kept, and sent
// after the next start. False when it was neither taken nor kept (a full disk and a refusal).
bool park_engine_error(SharedState& state, const PullPick& pick, std::string_view detail, const Clock& clock);

// Parks that could not be sent yet.
std::filesystem::path kept_parks_path();  // data_dir() / "pending_parks.json"
// The picks with a kept park, or named by a damaged park set aside; the pull never takes them in again.
TextSet picks_with_kept_parks();
// The picks with a kept park that no receipt replaces: every one but a fill's trace (a kill can leave it
// beside the receipt its submit kept). A kept receipt of such a pick gives way to the park.
TextSet picks_parked_for_good();

// The kept parks no fill or send is working on now, as needs-you rows (the pick's job; reason and question
// stay the backend's to give once it takes the park), so the person sees each such pick meanwhile.
std::vector<NeedsYouRow> kept_park_rows();

// Sends every kept park again with its own key, except those of picks a fill or a send is working on now
// (paced by the caller, retry_pending_receipts). Never fails; every outcome is logged.
void retry_kept_parks(SharedState& state, const Clock& clock);

// While a fill runs, the park its pick would need if the worker stopped now (an engine failure with
// `detail`) is kept, so that a quit or a crash mid-fill never loses an acknowledged pick: after the next
// start it is sent like any kept park. The fill's own ending replaces it (a park) or `settle` drops it (a
// hold, a receipt, a hand-off); the end of the trace drops it unless it was replaced meanwhile.
class FillParkTrace {
 public:
  // `account`: the pairing's that pulled the pick.
  FillParkTrace(const PullPick& pick, std::string_view detail,
                const std::optional<std::string>& account = std::nullopt);
  FillParkTrace(const FillParkTrace&) = delete;
  FillParkTrace& operator=(const FillParkTrace&) = delete;
  ~FillParkTrace();
  // False when the park could not be written (a full disk): the fill must not start.
  bool kept() const { return !key_.empty(); }
  void settle();
  // The worker stops before the fill could end: the kept park stays for the next start to send.
  void keep();

 private:
  std::string pick_id_;
  std::string key_;
  bool settled_ = false;
};

// Sets lockbox_walls.json[host] to `now` in Unix seconds, under the map files' lock. A failed write is logged
// at warn and otherwise ignored.
void record_lockbox_wall(std::string_view host, SysTime now);

}  // namespace sorvin
