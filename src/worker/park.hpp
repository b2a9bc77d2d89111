// Parking: a pick the worker cannot finish without the person (a question, a sign-in or code wall, a captcha,
// a missing resume, an engine failure) is handed back to the backend with its reason, and once the backend
// has accepted it the worker forgets it: it leaves the queue, the refills, the closed holds and the held
// picks (with held_picks.json), its screenshots move under last-parked, a job-site sign-in wall is recorded
// in lockbox_walls.json, and the activity row is written. A refused park changes nothing here.
//
// Runs in the caller's task; the shared-state lock is taken twice, briefly (the client copy, the final
// bookkeeping), never across the request or the file work. Callers hold no lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/state_records.hpp"
#include "common/clock.hpp"
#include "sidecar/run_outcome.hpp"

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

// The park after an engine failure: reason "engine_error" with `detail` as the blocked reason. A refused park
// is only logged; this never fails. Nothing is parked once the shutdown has begun (it ends the engines).
void park_engine_error(SharedState& state, const PullPick& pick, std::string_view detail, const Clock& clock);

// Sets lockbox_walls.json[host] to `now` in Unix seconds, under the map files' lock. A failed write is logged
// at warn and otherwise ignored.
void record_lockbox_wall(std::string_view host, SysTime now);

}  // namespace sorvin
