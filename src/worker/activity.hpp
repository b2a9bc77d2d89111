// The activity log the panel shows: one row per thing the worker did with a pick, newest first. Every step
// that holds, closes, refills, submits, parks or waits on a pick adds its row here, with the shared-state
// lock held; the lists live in memory only (`AppState::today_rows`, `AppState::skipped_rows`).
#pragma once

#include <string>
#include <string_view>

#include "common/time.hpp"
#include "state/app_state.hpp"
#include "state/state_records.hpp"

namespace sorvin {

// The panel's word for a mark: "receipt", "skipped", "asked", "code".
std::string_view log_mark_name(LogMark mark);

// The local clock time of `utc` as the rows show it, by the system's zone rules (daylight saving included):
// the hour 1..12 unpadded, two-digit minutes, then "a" before noon and "p" from noon on ("12:05a", "9:07a",
// "12:00p", "11:59p").
std::string row_time_text(SysTime utc);

// Adds a row to the front of `today` (at most kMaxTodayRows kept) and, for the mark `skipped`, the same row
// to the front of `skipped` (at most kMaxSkippedRows). The caller holds the shared-state lock; `now` is the
// push time. Never fails, never logs, never pushes the panel state.
void push_log_row(AppState& state, std::string text, LogMark mark, SysTime now);

// The current UTC time as RFC 3339 with the offset "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string now_rfc3339(SysTime now);

// "<phrase> · <company>": how rows and log lines name a pick.
std::string pick_phrase(std::string_view phrase, std::string_view company);

}  // namespace sorvin
