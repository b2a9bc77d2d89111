/*
 * Builds the rows of the activity lists and the short texts used in them. push_log_row gives each
 * row an id and row_time_text's clock time, fixed as text at that moment, and puts it at the front
 * of the lists in AppState. Trimming from the back therefore drops the oldest rows first.
 */
#include "worker/activity.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "common/uuid.hpp"

namespace sorvin {

std::string_view log_mark_name(LogMark mark) {
  switch (mark) {
    case LogMark::receipt:
      return "receipt";
    case LogMark::skipped:
      return "skipped";
    case LogMark::asked:
      return "asked";
    case LogMark::code:
      return "code";
  }
  return "receipt";
}

std::string row_time_text(SysTime utc) {
  using namespace std::chrono;
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(utc)));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    // No local time for this instant: show UTC rather than nothing.
    gmtime_r(&t, &local);
  }
  // 13:07:00 local time gives s = 47220: hour 13 % 12 = 1, minute 787 % 60 = 7, and s is past
  // 43200, so "1:07p".
  const int s = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  int hour = (s / 3600) % 12;
  if (hour == 0) hour = 12;
  const int minute = (s / 60) % 60;
  return fmt::format("{}:{:02}{}", hour, minute, s < 43200 ? 'a' : 'p');
}

void push_log_row(AppState& state, std::string text, LogMark mark, SysTime now) {
  LogRow row{uuid_v4(), row_time_text(now), std::move(text), mark};
  if (mark == LogMark::skipped) {
    // Copied, not moved, because `today_rows` still needs the row below; both copies carry the
    // same id.
    state.skipped_rows.push_front(row);
    if (state.skipped_rows.size() > kMaxSkippedRows) state.skipped_rows.resize(kMaxSkippedRows);
  }
  state.today_rows.push_front(std::move(row));
  if (state.today_rows.size() > kMaxTodayRows) state.today_rows.resize(kMaxTodayRows);
}

std::string now_rfc3339(SysTime now) {
  return format_rfc3339(now, UtcSuffix::PlusZero);
}

std::string pick_phrase(std::string_view phrase, std::string_view company) {
  return fmt::format("{} \u00b7 {}", phrase, company);
}

}  // namespace sorvin
