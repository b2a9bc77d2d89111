#include "panel/panel_state.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "api/resume_rows.hpp"     // serialize_resume_rendition
#include "common/secret_json.hpp"  // write_json_string
#include "common/utf8.hpp"
#include "worker/activity.hpp"  // log_mark_name

namespace sorvin {

std::string_view panel_screen_name(PanelScreen value) {
  switch (value) {
    case PanelScreen::pairing:
      return "pairing";
    case PanelScreen::panel:
      return "panel";
    case PanelScreen::setup:
      return "setup";
    case PanelScreen::onboarding:
      return "onboarding";
  }
  return "panel";
}

std::string_view panel_connection_name(PanelConnection value) {
  return value == PanelConnection::offline ? "offline" : "online";
}

std::string_view run_state_name(RunState value) {
  switch (value) {
    case RunState::idle:
      return "idle";
    case RunState::filling:
      return "filling";
    case RunState::paused:
      return "paused";
    case RunState::error:
      return "error";
  }
  return "idle";
}

std::string_view trailing_tone_name(TrailingTone value) {
  switch (value) {
    case TrailingTone::steel:
      return "steel";
    case TrailingTone::warning:
      return "warning";
    case TrailingTone::none:
      return "none";
  }
  return "none";
}

std::string_view answer_layout_name(AnswerLayout value) {
  switch (value) {
    case AnswerLayout::none:
      return "none";
    case AnswerLayout::text:
      return "text";
    case AnswerLayout::date:
      return "date";
    case AnswerLayout::select:
      return "select";
    case AnswerLayout::multi:
      return "multi";
    case AnswerLayout::chips:
      return "chips";
    case AnswerLayout::yes_no:
      return "yes_no";
  }
  return "none";
}

std::string_view panel_tab_name(PanelTab value) {
  switch (value) {
    case PanelTab::queue:
      return "queue";
    case PanelTab::today:
      return "today";
    case PanelTab::skipped:
      return "skipped";
    case PanelTab::needs_you:
      return "needs_you";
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

namespace {

// The compact text written straight from the snapshot, without building the library's tree first: the bytes
// the general writer gives for the same values (a test holds them equal), at a fraction of the cost, since
// the panel is pushed this text several times a second while it is visible. Bytes go straight into the
// string's buffer, grown only when a value would not fit, and the size is settled once at the end.
class StateText {
 public:
  StateText(std::string& out, std::size_t expected_size) : out_(out) { extend(expected_size); }

  // The string's size set to what was written; returns it.
  std::size_t finish() {
    out_.resize(used_);
    return used_;
  }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Member names are this file's own ASCII literals: nothing to escape.
  template <std::size_t N>
  StateText& key(const char (&name)[N]) {
    constexpr std::size_t kLength = N - 1;
    char* at = room(kLength + 4);
    if (!first_) *at++ = ',';
    *at++ = '"';
    std::memcpy(at, name, kLength);
    at += kLength;
    *at++ = '"';
    *at++ = ':';
    used_to(at);
    first_ = true;
    return *this;
  }

  void text(std::string_view value) {
    const std::size_t before = used_;
    char* at = room(1 + 2 + 6 * value.size());
    if (!first_) *at++ = ',';
    bool ascii = false;
    char* const end = write_json_string(at, value, ascii);
    if (!ascii && !is_valid_utf8(value)) {
      // Taken back: the general writer replaces ill-formed bytes.
      used_ = before;
      return raw(dump_json(Json(std::string(value))));
    }
    first_ = false;
    used_to(end);
  }
  void text(const std::string& value) { text(std::string_view(value)); }
  void text(const std::optional<std::string>& value) { value ? text(*value) : null(); }
  void boolean(bool value) { value ? raw("true") : raw("false"); }
  void null() { raw("null"); }
  template <class Unsigned>
  void number(Unsigned value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    raw(std::string_view(digits, written.ptr));
  }
  void number(const std::optional<std::uint32_t>& value) { value ? number(*value) : null(); }
  // Floating-point values are rare here (one progress); the general writer gives their exact form.
  void json(const Json& value) { raw(dump_json(value)); }

 private:
  // Room for `size` more bytes; the pointer holds until the next call.
  char* room(std::size_t size) {
    if (out_.size() - used_ < size) [[unlikely]]
      grow(size);
    return out_.data() + used_;
  }
  [[gnu::noinline]] void grow(std::size_t size) { extend(std::max(2 * out_.size(), used_ + size)); }
  // The buffer made at least `size` bytes long without filling it: every byte is written before it is read,
  // and the size is cut back to what was written at the end. (This library may hand the callback the grown
  // capacity rather than `size`; taking all of it is as good.)
  void extend(std::size_t size) {
    out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
  void used_to(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

  // A value written as it is, after the comma that separates it from the one before.
  void raw(std::string_view value) {
    char* at = room(1 + value.size());
    if (!first_) *at++ = ',';
    first_ = false;
    std::memcpy(at, value.data(), value.size());
    used_to(at + value.size());
  }
  void open(char bracket) {
    raw(std::string_view(&bracket, 1));
    first_ = true;
  }
  void close(char bracket) {
    *room(1) = bracket;
    ++used_;
    first_ = false;
  }

  std::string& out_;
  std::size_t used_ = 0;
  bool first_ = true;
};

void write_banner(StateText& w, const std::optional<PanelBanner>& banner) {
  if (!banner) return w.null();
  w.begin_object();
  w.key("title").text(banner->title);
  w.key("body").text(banner->body);
  w.end_object();
}

void write_log_rows(StateText& w, const std::vector<LogRow>& rows) {
  w.begin_array();
  for (const LogRow& row : rows) {
    w.begin_object();
    w.key("id").text(row.id);
    w.key("time").text(row.time);
    w.key("text").text(row.text);
    w.key("mark").text(log_mark_name(row.mark));
    w.end_object();
  }
  w.end_array();
}

void write_options(StateText& w, const std::vector<ParkOption>& options) {
  w.begin_array();
  for (const ParkOption& option : options) {
    w.begin_object();
    w.key("value").text(option.value);
    w.key("label").text(option.label);
    w.end_object();
  }
  w.end_array();
}

void write_needs_you(StateText& w, const NeedsYouPanel& panel) {
  w.begin_object();
  w.key("rows").begin_array();
  for (const NeedsYouPanelRow& row : panel.rows) {
    w.begin_object();
    w.key("pick_id").text(row.pick_id);
    w.key("role").text(row.role);
    w.key("company").text(row.company);
    w.key("reason_text").text(row.reason_text);
    w.key("question_text").text(row.question_text);
    w.key("parked_ago").text(row.parked_ago);
    w.key("handed_off").boolean(row.handed_off);
    w.key("original_reason_text").text(row.original_reason_text);
    w.key("kind_chip").text(row.kind_chip);
    w.key("needs_resume").boolean(row.needs_resume);
    w.key("account_wall").boolean(row.account_wall);
    w.key("portal_host").text(row.portal_host);
    w.key("answer_layout").text(answer_layout_name(row.answer_layout));
    w.key("options");
    write_options(w, row.options);
    w.key("show_it").boolean(row.show_it);
    w.key("kind").text(row.kind);
    w.key("question_id").text(row.question_id);
    w.end_object();
  }
  w.end_array();
  w.key("count").number(panel.count);
  w.key("offline").boolean(panel.offline);
  w.key("loading").boolean(panel.loading);
  w.end_object();
}

}  // namespace

std::string serialize_panel_state(const PanelState& s) {
  // The record changes little from one push to the next: room for the last one's size and a little more is
  // usually all it takes.
  static std::atomic<std::size_t> last_size{4096};
  const std::size_t expected = last_size.load(std::memory_order_relaxed);
  std::string out;
  StateText w(out, expected + expected / 8);
  w.begin_object();
  w.key("screen").text(panel_screen_name(s.screen));
  w.key("connection").text(panel_connection_name(s.connection));
  w.key("run_state").text(run_state_name(s.run_state));
  w.key("paused").boolean(s.paused);
  w.key("headline").text(s.headline);
  w.key("subhead").text(s.subhead);
  w.key("current");
  if (s.current) {
    w.begin_object();
    w.key("title").text(s.current->title);
    w.key("status_line").text(s.current->status_line);
    w.key("progress").json(float_json(s.current->progress));
    w.key("note").text(s.current->note);
    w.key("handoff").boolean(s.current->handoff);
    w.end_object();
  } else {
    w.null();
  }
  w.key("held");
  if (s.held) {
    w.begin_object();
    w.key("line").text(s.held->line);
    w.key("urgent").boolean(s.held->urgent);
    w.key("awaiting_code").boolean(s.held->awaiting_code);
    w.end_object();
  } else {
    w.null();
  }
  w.key("queue").begin_array();
  for (const QueueRow& row : s.queue) {
    w.begin_object();
    w.key("pick_id").text(row.pick_id);
    w.key("letter").text(row.letter);
    w.key("title").text(row.title);
    w.key("meta").text(row.meta);
    w.key("trailing").text(row.trailing);
    w.key("trailing_tone").text(trailing_tone_name(row.trailing_tone));
    w.end_object();
  }
  w.end_array();
  w.key("today");
  write_log_rows(w, s.today);
  w.key("skipped");
  write_log_rows(w, s.skipped);
  w.key("counts").begin_object();
  w.key("queued").number(s.counts.queued);
  w.key("today").number(s.counts.today);
  w.key("per_hour").number(s.counts.per_hour);
  w.end_object();
  w.key("settings").begin_object();
  w.key("keep_awake").boolean(s.settings.keep_awake);
  w.key("pace_per_hour").number(s.settings.pace_per_hour);
  w.key("auto_mode").boolean(s.settings.auto_mode);
  w.end_object();
  w.key("pairing").begin_object();
  w.key("submitting").boolean(s.pairing.submitting);
  w.key("error_code").text(s.pairing.error_code);
  w.end_object();
  w.key("error_code").text(s.error_code);
  w.key("loading").boolean(s.loading);
  w.key("resume_kit").begin_array();
  for (const ResumeKitEntry& entry : s.resume_kit) w.json(serialize_resume_rendition(entry));
  w.end_array();
  w.key("resume_kit_busy").boolean(s.resume_kit_busy);
  w.key("resume_kit_error").text(s.resume_kit_error);
  w.key("resume_kit_banner");
  write_banner(w, s.resume_kit_banner);
  w.key("resume_breaker_message").text(s.resume_breaker_message);
  w.key("setup");
  if (s.setup) {
    w.begin_object();
    w.key("headline").text(s.setup->headline);
    w.key("body").text(s.setup->body);
    w.key("percent").number(s.setup->percent);
    w.key("error_code").text(s.setup->error_code);
    w.key("busy").boolean(s.setup->busy);
    w.end_object();
  } else {
    w.null();
  }
  w.key("needs_you");
  write_needs_you(w, s.needs_you);
  w.key("active_tab").text(panel_tab_name(s.active_tab));
  w.key("google_signin_nudge");
  write_banner(w, s.google_signin_nudge);
  w.key("update");
  if (s.update) {
    w.begin_object();
    w.key("version").text(s.update->version);
    w.key("notes").text(s.update->notes);
    w.key("downloading").boolean(s.update->downloading);
    w.key("ready").boolean(s.update->ready);
    w.key("error_code").text(s.update->error_code);
    w.key("busy").boolean(s.update->busy);
    w.end_object();
  } else {
    w.null();
  }
  w.key("notices_unread").number(s.notices_unread);
  w.end_object();
  last_size.store(w.finish(), std::memory_order_relaxed);
  return out;
}

}  // namespace sorvin
