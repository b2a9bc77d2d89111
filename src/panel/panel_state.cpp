#include "panel/panel_state.hpp"

#include <charconv>
#include <cmath>

#include "api/needs_you.hpp"  // serialize_park_options
#include "api/resume_rows.hpp"  // serialize_resume_rendition
#include "worker/activity.hpp"     // log_mark_name

namespace sorvin {
namespace {

// An empty object with room for its members. The ordered object is a vector whose elements cannot be moved
// without copying (their names are const), so growing it would copy every member written so far, nested
// lists included.
Json object_for(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json banner_json(const std::optional<PanelBanner>& banner) {
  if (!banner) return nullptr;
  Json out = object_for(2);
  out["title"] = banner->title;
  out["body"] = banner->body;
  return out;
}

Json current_json(const std::optional<CurrentJob>& job) {
  if (!job) return nullptr;
  Json out = object_for(5);
  out["title"] = job->title;
  out["status_line"] = job->status_line;
  out["progress"] = float_json(job->progress);
  out["note"] = or_null(job->note);
  out["handoff"] = job->handoff;
  return out;
}

Json held_json(const std::optional<HeldCard>& held) {
  if (!held) return nullptr;
  Json out = object_for(3);
  out["line"] = held->line;
  out["urgent"] = held->urgent;
  out["awaiting_code"] = held->awaiting_code;
  return out;
}

Json queue_json(const std::vector<QueueRow>& rows) {
  Json out = Json::array();
  for (const QueueRow& row : rows) {
    Json item = object_for(6);
    item["pick_id"] = row.pick_id;
    item["letter"] = row.letter;
    item["title"] = row.title;
    item["meta"] = row.meta;
    item["trailing"] = row.trailing;
    item["trailing_tone"] = trailing_tone_name(row.trailing_tone);
    out.push_back(std::move(item));
  }
  return out;
}

Json log_rows_json(const std::vector<LogRow>& rows) {
  Json out = Json::array();
  for (const LogRow& row : rows) {
    Json item = object_for(4);
    item["id"] = row.id;
    item["time"] = row.time;
    item["text"] = row.text;
    item["mark"] = log_mark_name(row.mark);
    out.push_back(std::move(item));
  }
  return out;
}

Json setup_json(const std::optional<SetupState>& setup) {
  if (!setup) return nullptr;
  Json out = object_for(5);
  out["headline"] = setup->headline;
  out["body"] = setup->body;
  out["percent"] = or_null(setup->percent);
  out["error_code"] = or_null(setup->error_code);
  out["busy"] = setup->busy;
  return out;
}

Json needs_you_row_json(const NeedsYouPanelRow& row) {
  Json out = object_for(17);
  out["pick_id"] = row.pick_id;
  out["role"] = row.role;
  out["company"] = row.company;
  out["reason_text"] = row.reason_text;
  out["question_text"] = or_null(row.question_text);
  out["parked_ago"] = row.parked_ago;
  out["handed_off"] = row.handed_off;
  out["original_reason_text"] = or_null(row.original_reason_text);
  out["kind_chip"] = or_null(row.kind_chip);
  out["needs_resume"] = row.needs_resume;
  out["account_wall"] = row.account_wall;
  out["portal_host"] = or_null(row.portal_host);
  out["answer_layout"] = answer_layout_name(row.answer_layout);
  out["options"] = serialize_park_options(row.options);
  out["show_it"] = row.show_it;
  out["kind"] = or_null(row.kind);
  out["question_id"] = or_null(row.question_id);
  return out;
}

Json needs_you_json(const NeedsYouPanel& panel) {
  Json rows = Json::array();
  for (const NeedsYouPanelRow& row : panel.rows) rows.push_back(needs_you_row_json(row));
  Json out = object_for(4);
  out["rows"] = std::move(rows);
  out["count"] = panel.count;
  out["offline"] = panel.offline;
  out["loading"] = panel.loading;
  return out;
}

Json update_json(const std::optional<UpdateOffer>& update) {
  if (!update) return nullptr;
  Json out = object_for(6);
  out["version"] = update->version;
  out["notes"] = update->notes;
  out["downloading"] = update->downloading;
  out["ready"] = update->ready;
  out["error_code"] = or_null(update->error_code);
  out["busy"] = update->busy;
  return out;
}

}  // namespace

std::string_view panel_screen_name(PanelScreen value) {
  switch (value) {
    case PanelScreen::pairing: return "pairing";
    case PanelScreen::panel: return "panel";
    case PanelScreen::setup: return "setup";
    case PanelScreen::onboarding: return "onboarding";
  }
  return "panel";
}

std::string_view panel_connection_name(PanelConnection value) {
  return value == PanelConnection::offline ? "offline" : "online";
}

std::string_view run_state_name(RunState value) {
  switch (value) {
    case RunState::idle: return "idle";
    case RunState::filling: return "filling";
    case RunState::paused: return "paused";
    case RunState::error: return "error";
  }
  return "idle";
}

std::string_view trailing_tone_name(TrailingTone value) {
  switch (value) {
    case TrailingTone::steel: return "steel";
    case TrailingTone::warning: return "warning";
    case TrailingTone::none: return "none";
  }
  return "none";
}

std::string_view answer_layout_name(AnswerLayout value) {
  switch (value) {
    case AnswerLayout::none: return "none";
    case AnswerLayout::text: return "text";
    case AnswerLayout::date: return "date";
    case AnswerLayout::select: return "select";
    case AnswerLayout::multi: return "multi";
    case AnswerLayout::chips: return "chips";
    case AnswerLayout::yes_no: return "yes_no";
  }
  return "none";
}

std::string_view panel_tab_name(PanelTab value) {
  switch (value) {
    case PanelTab::queue: return "queue";
    case PanelTab::today: return "today";
    case PanelTab::skipped: return "skipped";
    case PanelTab::needs_you: return "needs_you";
  }
  return "queue";
}

Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The float's shortest decimal form, read back as the double nearest to it: the writer's own shortest form
  // of that double is the same digits.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double widened = value;
  std::from_chars(text, written.ptr, widened);
  return widened;
}

Json panel_state_json(const PanelState& s) {
  Json out = object_for(27);
  out["screen"] = panel_screen_name(s.screen);
  out["connection"] = panel_connection_name(s.connection);
  out["run_state"] = run_state_name(s.run_state);
  out["paused"] = s.paused;
  out["headline"] = s.headline;
  out["subhead"] = or_null(s.subhead);
  out["current"] = current_json(s.current);
  out["held"] = held_json(s.held);
  out["queue"] = queue_json(s.queue);
  out["today"] = log_rows_json(s.today);
  out["skipped"] = log_rows_json(s.skipped);
  out["counts"] = Json{{"queued", s.counts.queued}, {"today", s.counts.today}, {"per_hour", s.counts.per_hour}};
  out["settings"] = Json{{"keep_awake", s.settings.keep_awake},
                         {"pace_per_hour", s.settings.pace_per_hour},
                         {"auto_mode", s.settings.auto_mode}};
  out["pairing"] = Json{{"submitting", s.pairing.submitting}, {"error_code", or_null(s.pairing.error_code)}};
  out["error_code"] = or_null(s.error_code);
  out["loading"] = s.loading;
  Json kit = Json::array();
  for (const ResumeKitEntry& entry : s.resume_kit) kit.push_back(serialize_resume_rendition(entry));
  out["resume_kit"] = std::move(kit);
  out["resume_kit_busy"] = s.resume_kit_busy;
  out["resume_kit_error"] = or_null(s.resume_kit_error);
  out["resume_kit_banner"] = banner_json(s.resume_kit_banner);
  out["resume_breaker_message"] = or_null(s.resume_breaker_message);
  out["setup"] = setup_json(s.setup);
  out["needs_you"] = needs_you_json(s.needs_you);
  out["active_tab"] = panel_tab_name(s.active_tab);
  out["google_signin_nudge"] = banner_json(s.google_signin_nudge);
  out["update"] = update_json(s.update);
  out["notices_unread"] = s.notices_unread;
  return out;
}

std::string serialize_panel_state(const PanelState& state) { return dump_json(panel_state_json(state)); }

}  // namespace sorvin
