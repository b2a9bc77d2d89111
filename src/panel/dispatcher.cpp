/*
 * Turns a command name and a JSON argument object from the panel page into a call of the matching
 * function and one reply. A static table gives each name its argument specs, where it runs and its
 * body; dispatch_command finds the row, converts the arguments into a CommandArgs, then runs the
 * body at once or on a spawned task. Bodies fetch arguments by key and type without checking
 * again, so a row's specs and the getters in its body must agree. Failures go back as text, and an
 * exception thrown by a body is answered "E_INTERNAL".
 */
#include "panel/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "config/data_dir.hpp"
#include "lockbox/lock_key.hpp"
#include "logging/log.hpp"
#include "panel/commands.hpp"
#include "panel/control_commands.hpp"
#include "panel/crash_commands.hpp"
#include "panel/handoff_focus.hpp"
#include "panel/needs_you_commands.hpp"
#include "panel/notice_commands.hpp"
#include "panel/onboarding_checklist.hpp"
#include "panel/pairing.hpp"
#include "panel/panel_push.hpp"
#include "panel/portal_commands.hpp"
#include "panel/setup_commands.hpp"
#include "panel/unpair.hpp"
#include "panel/update_commands.hpp"
#include "state/app.hpp"
#include "worker/resume_sync.hpp"

namespace sorvin {
namespace {

using shell::CommandResult;

// The upper end is the largest std::uint32_t, the type a count is stored in; the text and the
// checks in read_value must change together.
constexpr std::string_view kCountRange = "an integer from 0 to 4294967295";
constexpr std::string_view kTabWords = "one of `queue`, `today`, `skipped`, `needs_you`";

// The success reply of a command that has nothing to tell.
CommandResult null_reply() {
  return Json(nullptr);
}

CommandResult from(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return null_reply();
}

// The sense is the reverse of an ordinary optional: a value here is the failure's text, and an
// empty one means success.
CommandResult from_text_failure(std::optional<std::string> failure) {
  if (failure) return std::unexpected(std::move(*failure));
  return null_reply();
}

// --- argument readers ---

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A UUID in its hyphenated text form (or the 32 digits alone), any hex case; lower-case hyphenated.
std::optional<std::string> read_uuid_text(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Hyphens must stand at exactly these four places and nowhere else: a missing one and an
      // extra one both fail the comparison below. What is left is 36 - 4 = 32 characters, the same
      // length as the form without hyphens.
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    // Both forms reach this check, so the 32-character form, copied unchecked above, is refused
    // here if it holds a hyphen or any other character that is no hex digit.
    if (!is_hex(c)) return std::nullopt;
    // These places count digits, not characters of the text: the hyphens at 8, 13, 18 and 23 come
    // before digits 8, 12, 16 and 20 once the earlier hyphens are left out.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    // One UUID gives one text however it was typed, so ids can be compared as plain strings.
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Exact, lower-case words only. A new tab needs a line here and its word in kTabWords, which the
// refusal shows to the caller.
std::optional<PanelTab> read_tab(std::string_view word) {
  if (word == "queue") return PanelTab::queue;
  if (word == "today") return PanelTab::today;
  if (word == "skipped") return PanelTab::skipped;
  if (word == "needs_you") return PanelTab::needs_you;
  return std::nullopt;
}

std::string wrong_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind_name(value), expected);
}

// The value of one present argument, or the reader's description of the mismatch (never the value itself).
std::expected<CommandArgs::Value, std::string> read_value(const ArgSpec& spec, const Json& value) {
  switch (spec.kind) {
    case ArgKind::text:
      if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
      return value.get<std::string>();
    case ArgKind::optional_text:
      // Stored as the empty alternative, just as read_command_args does for a missing key, so a
      // body cannot tell null from absent.
      if (value.is_null()) return std::monostate{};
      if (!value.is_string()) return std::unexpected(wrong_type(value, "a string or null"));
      return value.get<std::string>();
    case ArgKind::flag:
      if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
      return value.get<bool>();
    case ArgKind::count:
      // The JSON library keeps signed and unsigned integers apart, so each is read in its own
      // 64-bit type and range-checked before it is narrowed; a direct cast would wrap 4294967296
      // to 0. A number with a fraction part, even 6.0, is neither kind and is refused as a wrong
      // type.
      if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(fmt::format("invalid value: integer too large, expected {}", kCountRange));
        }
        return static_cast<std::uint32_t>(n);
      }
      if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0)
          return std::unexpected(fmt::format("invalid value: negative integer, expected {}", kCountRange));
        if (n > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(fmt::format("invalid value: integer too large, expected {}", kCountRange));
        }
        return static_cast<std::uint32_t>(n);
      }
      return std::unexpected(wrong_type(value, kCountRange));
    case ArgKind::number:
      // Whole numbers are accepted too and become doubles, so a page width sent as 360 is as good
      // as 360.5.
      if (!value.is_number()) return std::unexpected(wrong_type(value, "a number"));
      return value.get<double>();
    case ArgKind::uuid: {
      if (!value.is_string()) return std::unexpected(wrong_type(value, "a UUID text"));
      auto uuid = read_uuid_text(value.get_ref<const std::string&>());
      if (!uuid)
        return std::unexpected(std::string("invalid value: a text that is no UUID, expected a UUID text"));
      // Stored as a std::string like a plain text, which is why bodies read a UUID argument with
      // text().
      return std::move(*uuid);
    }
    case ArgKind::tab: {
      if (!value.is_string()) return std::unexpected(wrong_type(value, kTabWords));
      auto tab = read_tab(value.get_ref<const std::string&>());
      if (!tab) return std::unexpected(fmt::format("unknown variant, expected {}", kTabWords));
      return *tab;
    }
    case ArgKind::record: {
      // A record spec without its reader is a mistake in the table; it is answered as an error
      // rather than called through a null pointer.
      if (spec.record == nullptr) return std::unexpected(std::string("no reader for this record"));
      auto record = spec.record(value);
      if (!record) return std::unexpected(std::move(record.error()));
      return std::move(*record);
    }
  }
  // Reached only by a kind that has no case above, such as one newly added to the enum.
  return std::unexpected(std::string("unknown argument kind"));
}

// --- records ---

// The save command's `input`; all four members are required. The password moves into its SecretString with
// no other copy kept (the shell wipes the call's arguments once it has been handed over).
std::expected<RecordValue, std::string> read_portal_save_input(const Json& value) {
  Fields fields(value, "PortalSaveInput");
  auto input = std::make_shared<PortalSaveInput>();
  input->username = fields.str("username");
  input->link_or_host = fields.str("link_or_host");
  input->password = SecretString(fields.str("password"));
  input->replace = fields.boolean("replace");
  // The one place where a missing or mistyped member is noticed: the reads above go on regardless,
  // so the input must not be handed out before this check.
  if (auto read = fields.finish(); !read) return std::unexpected(read.error().message);
  return input;
}

// The unpair command's `input`: whether the job-site passwords are forgotten too.
struct UnpairInput {
  bool forget_passwords = false;
};

std::expected<RecordValue, std::string> read_unpair_input(const Json& value) {
  Fields fields(value, "UnpairInput");
  // The record travels behind a shared pointer, and the body must ask for it back under this same
  // type, UnpairInput.
  auto input = std::make_shared<UnpairInput>();
  input->forget_passwords = fields.boolean("forget_passwords");
  if (auto read = fields.finish(); !read) return std::unexpected(read.error().message);
  return input;
}

// --- bodies ---

CommandResult portal_host_body(CommandCall& call,
                               PortalCommandResult (*body)(App&, std::string_view, std::stop_token)) {
  // Lets the job-site commands that take a host share one reading of the argument. The body is a
  // plain function pointer, so the lambdas passed in cannot capture; all they need comes as
  // parameters, and one that has no use for the stop token leaves it unnamed.
  return body(call.app, call.args.text("host"), call.stop);
}

// The state, pairing and unpairing.
void add_state_and_pairing_rows(std::vector<CommandRow>& rows) {
  // The rows are copied out of this local array into the table. Their names and keys are string
  // literals and their lambdas capture nothing, so no row depends on this call's stack.
  const CommandRow added[] = {
      {"get_state", Runs::task, {}, [](CommandCall& c) -> CommandResult { return get_state(c.app); }},
      {"pair",
       Runs::task,
       {{"code", ArgKind::text}},
       [](CommandCall& c) { return pair(c.app, c.args.text("code"), c.stop); }},
      {"unpair_this_computer",
       Runs::task,
       {{"input", ArgKind::record, &read_unpair_input}},
       [](CommandCall& c) {
         return unpair_this_computer(c.app, c.args.record<UnpairInput>("input").forget_passwords);
       }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// The picks that need the person.
void add_pick_rows(std::vector<CommandRow>& rows) {
  // The keys are spelled as the page sends them, and the string in the body must match the one in
  // the spec letter for letter. The call's stop token is passed on to the bodies that take one, so
  // a task asked to stop can end its wait early.
  const CommandRow added[] = {
      {"answer_parked_question",
       Runs::task,
       {{"pickId", ArgKind::text}, {"value", ArgKind::text}, {"questionId", ArgKind::optional_text}},
       [](CommandCall& c) {
         return answer_parked_question(c.app, c.args.text("pickId"), c.args.text("value"),
                                       c.args.optional_text("questionId"), c.stop);
       }},
      {"skip_pick",
       Runs::task,
       {{"pickId", ArgKind::text}},
       [](CommandCall& c) { return skip_pick(c.app, c.args.text("pickId"), c.stop); }},
      {"hand_off_pick",
       Runs::task,
       {{"pickId", ArgKind::text}},
       [](CommandCall& c) { return hand_off_pick(c.app, c.args.text("pickId"), c.stop); }},
      {"needs_you_list", Runs::task, {}, [](CommandCall& c) { return needs_you_list(c.app); }},
      {"focus_handoff",
       Runs::task,
       {{"pickId", ArgKind::text}},
       [](CommandCall& c) { return focus_handoff(c.app, c.args.text("pickId"), c.stop); }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// Settings and control.
void add_settings_rows(std::vector<CommandRow>& rows) {
  // In "f(), null_reply()" the function runs first and the null reply follows, so these commands
  // report success unless the function throws. Rows marked in_place run on the calling thread
  // before dispatch_command returns, so their bodies must stay short and must not wait for
  // anything that thread has to deliver.
  const CommandRow added[] = {
      {"set_paused",
       Runs::task,
       {{"paused", ArgKind::flag}},
       [](CommandCall& c) { return set_paused(c.app, c.args.flag("paused")), null_reply(); }},
      {"set_keep_awake",
       Runs::task,
       {{"on", ArgKind::flag}},
       [](CommandCall& c) { return set_keep_awake(c.app, c.args.flag("on")), null_reply(); }},
      {"set_pace",
       Runs::task,
       {{"perHour", ArgKind::count}},
       [](CommandCall& c) { return set_pace(c.app, c.args.count("perHour")), null_reply(); }},
      {"set_tab",
       Runs::task,
       {{"tab", ArgKind::tab}},
       [](CommandCall& c) { return set_tab(c.app, c.args.tab("tab"), c.stop), null_reply(); }},
      {"retry_now", Runs::task, {}, [](CommandCall& c) { return retry_now(c.app), null_reply(); }},
      {"dismiss_onboarding",
       Runs::task,
       {},
       [](CommandCall& c) { return dismiss_onboarding(c.app), null_reply(); }},
      {"dismiss_google_signin_nudge",
       Runs::task,
       {},
       [](CommandCall& c) { return dismiss_google_signin_nudge(c.app), null_reply(); }},
      {"hide_panel", Runs::in_place, {}, [](CommandCall& c) { return hide_panel(c.app), null_reply(); }},
      {"set_panel_height",
       Runs::in_place,
       {{"height", ArgKind::count}},
       [](CommandCall& c) {
         // The height the window really got, which can differ from the one asked for; the page
         // must lay itself out by the reply and not by its request.
         const PanelFit fit = set_panel_height(c.app, c.args.count("height"));
         return CommandResult(Json{{"height", fit.height}, {"maxHeight", fit.max_height}});
       }},
      {"report_panel_metrics",
       Runs::in_place,
       {{"innerWidth", ArgKind::number},
        {"innerHeight", ArgKind::number},
        {"devicePixelRatio", ArgKind::number}},
       [](CommandCall& c) {
         report_panel_metrics(c.args.number("innerWidth"), c.args.number("innerHeight"),
                              c.args.number("devicePixelRatio"));
         return null_reply();
       }},
      {"open_external",
       Runs::in_place,
       {{"url", ArgKind::text}},
       [](CommandCall& c) { return from(open_external_url(c.app.url_opener().get(), c.args.text("url"))); }},
      {"trigger_test_panic",
       Runs::task,
       {},
       [](CommandCall&) -> CommandResult { return std::unexpected(std::string(kDevOnly)); }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// Notices.
void add_notice_rows(std::vector<CommandRow>& rows) {
  // The ids are checked as UUIDs before a body runs and arrive in lower-case hyphenated form. The
  // bodies that can fail go through from, which turns an error into the reply's text.
  const CommandRow added[] = {
      {"notices_list", Runs::task, {}, [](CommandCall& c) -> CommandResult { return notices_list(c.app); }},
      {"notices_mark_read",
       Runs::task,
       {{"id", ArgKind::uuid}, {"read", ArgKind::flag}},
       [](CommandCall& c) { return from(notices_mark_read(c.app, c.args.text("id"), c.args.flag("read"))); }},
      {"notices_mark_all_read",
       Runs::task,
       {},
       [](CommandCall& c) { return notices_mark_all_read(c.app), null_reply(); }},
      {"notices_dismiss",
       Runs::task,
       {{"id", ArgKind::uuid}},
       [](CommandCall& c) { return from(notices_dismiss(c.app, c.args.text("id"))); }},
      {"notices_send_report",
       Runs::task,
       {{"id", ArgKind::uuid}},
       [](CommandCall& c) { return from(notices_send_report(c.app, c.args.text("id"))); }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// Crash reports.
void add_crash_report_rows(std::vector<CommandRow>& rows) {
  // The reply type is spelled out where a body returns plain JSON, so that the lambda yields a
  // CommandResult like the others. The stack is optional: a page failure without one is still
  // sent, with no stack lines.
  const CommandRow added[] = {
      {"get_last_crash", Runs::task, {}, [](CommandCall&) -> CommandResult { return get_last_crash(); }},
      {"dismiss_last_crash", Runs::task, {}, [](CommandCall&) { return dismiss_last_crash(), null_reply(); }},
      {"send_last_crash_report",
       Runs::task,
       {},
       [](CommandCall& c) { return from(send_last_crash_report(c.app)); }},
      {"send_crash_report",
       Runs::task,
       {{"message", ArgKind::text}, {"stack", ArgKind::optional_text}},
       [](CommandCall& c) {
         return from(send_crash_report(c.app, c.args.text("message"), c.args.optional_text("stack")));
       }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// Onboarding, the browser set-up and the sign-in window.
void add_onboarding_rows(std::vector<CommandRow>& rows) {
  // The engine locations are worked out inside each body, so every call sees the process and the
  // data directory as they are then, not as they were when the table was built.
  const CommandRow added[] = {
      {"get_onboarding_checklist",
       Runs::task,
       {},
       [](CommandCall& c) -> CommandResult {
         return get_onboarding_checklist(c.app, EngineLocations::from_process(data_dir()));
       }},
      {"retry_setup",
       Runs::task,
       {},
       [](CommandCall& c) {
         return retry_setup(c.app, EngineLocations::from_process(data_dir())), null_reply();
       }},
      {"open_google_signin",
       Runs::task,
       {},
       [](CommandCall& c) {
         return from(open_google_signin(c.app, EngineLocations::from_process(data_dir())));
       }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// Job-site passwords and the lock code.
void add_portal_rows(std::vector<CommandRow>& rows) {
  // Revealing a password and restoring a previous one go through an unlock gate made for that call
  // with its stop token. Retrying and removing need no gate and ignore the token.
  const CommandRow added[] = {
      {"portal_save",
       Runs::task,
       {{"input", ArgKind::record, &read_portal_save_input}},
       [](CommandCall& c) -> CommandResult {
         return portal_save(c.app, c.args.record<PortalSaveInput>("input"));
       }},
      {"portal_list", Runs::task, {}, [](CommandCall& c) -> CommandResult { return portal_list(c.app); }},
      {"portal_retry",
       Runs::task,
       {{"host", ArgKind::text}},
       [](CommandCall& c) {
         return portal_host_body(
             c, [](App& app, std::string_view host, std::stop_token) { return portal_retry(app, host); });
       }},
      {"portal_reveal",
       Runs::task,
       {{"host", ArgKind::text}},
       [](CommandCall& c) {
         return portal_host_body(c, [](App& app, std::string_view host, std::stop_token stop) {
           return portal_reveal(app, unlock_gate(app, std::move(stop)), host);
         });
       }},
      {"portal_restore_prev",
       Runs::task,
       {{"host", ArgKind::text}},
       [](CommandCall& c) {
         return portal_host_body(c, [](App& app, std::string_view host, std::stop_token stop) {
           return portal_restore_prev(app, unlock_gate(app, std::move(stop)), host);
         });
       }},
      {"portal_remove",
       Runs::task,
       {{"host", ArgKind::text}},
       [](CommandCall& c) {
         return portal_host_body(
             c, [](App& app, std::string_view host, std::stop_token) { return portal_remove(app, host); });
       }},
      {"lock_code", Runs::task, {}, [](CommandCall& c) -> CommandResult { return lock_code_reply(c.app); }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// The resume kit.
void add_resume_rows(std::vector<CommandRow>& rows) {
  // The dialog's answer is delivered on the event-loop thread and add_resume_from_dialog blocks
  // until it comes, so that row must run as a task: in place it would wait for its own thread for
  // ever. A resume id is plain text here, not checked as a UUID.
  const CommandRow added[] = {
      {"add_resume_via_dialog",
       Runs::task,
       {},
       [](CommandCall& c) { return from_text_failure(add_resume_from_dialog(c.app)); }},
      {"remove_resume",
       Runs::task,
       {{"id", ArgKind::text}},
       [](CommandCall& c) { return from(remove_resume(c.app, c.args.text("id"))); }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

// Updates.
void add_update_rows(std::vector<CommandRow>& rows) {
  const CommandRow added[] = {
      {"install_update", Runs::task, {}, [](CommandCall& c) { return from(install_update(c.app)); }},
      {"snooze_update", Runs::task, {}, [](CommandCall& c) { return snooze_update(c.app), null_reply(); }},
  };
  rows.insert(rows.end(), std::begin(added), std::end(added));
}

const std::vector<CommandRow>& build_table() {
  // Built on the first call, once, even when several threads arrive together. The vector is const
  // afterwards, so pointers to its rows stay good for the rest of the program; spawned tasks rely
  // on that.
  static const std::vector<CommandRow> table = [] {
    std::vector<CommandRow> rows;
    // The order of the groups matters only if a name is listed twice: find_command takes the first
    // match, and the later row could never be reached.
    add_state_and_pairing_rows(rows);
    add_pick_rows(rows);
    add_settings_rows(rows);
    add_notice_rows(rows);
    add_crash_report_rows(rows);
    add_onboarding_rows(rows);
    add_portal_rows(rows);
    add_resume_rows(rows);
    add_update_rows(rows);
    return rows;
  }();
  return table;
}

// The reply of one call, given at most once; a call dropped unanswered (its task never ran, or ended by an
// exception) is answered "E_INTERNAL" as the last holder lets it go.
class ReplyOnce {
 public:
  explicit ReplyOnce(shell::CommandReply reply) : reply_(std::move(reply)) {}
  // A copy would have its own flag and could answer the same call a second time; holders share one
  // object through a shared_ptr instead.
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    // The exchange returns the old value, so this replies only if answer never ran.
    if (!answered_.exchange(true)) reply_(std::unexpected(std::string("E_INTERNAL")));
  }
  void answer(CommandResult result) {
    // Test and set are one atomic step: of two threads answering together, one finds false and
    // replies, and the other's result is dropped.
    if (!answered_.exchange(true)) reply_(std::move(result));
  }

 private:
  shell::CommandReply reply_;
  std::atomic<bool> answered_{false};
};

CommandResult run_body(const CommandRow& row, App& app, const CommandArgs& args, std::stop_token stop) {
  // The call only borrows the app and the arguments, so both must outlive the body.
  CommandCall call{app, args, std::move(stop)};
  try {
    return row.body(call);
  } catch (const std::exception& e) {
    // The exception's own text goes to the log and not to the page, which is told just
    // "E_INTERNAL".
    log::error(kLogRoot, "command {} failed: {}", row.name, e.what());
  } catch (...) {
    log::error(kLogRoot, "command {} failed", row.name);
  }
  return std::unexpected(std::string("E_INTERNAL"));
}

}  // namespace

void CommandArgs::set(std::string_view key, Value value) {
  // Does not look for an earlier value under the same key; find would go on returning the first.
  // read_command_args sets each spec once, in the row's order.
  values_.emplace_back(std::string(key), std::move(value));
}

const CommandArgs::Value& CommandArgs::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  // Static, because a reference to it is returned and must outlive the call. An unknown key is
  // therefore no error at this point; it is the typed getter that decides what to make of it.
  static const Value kAbsent;
  return kAbsent;
}

const std::string& CommandArgs::text(std::string_view key) const {
  // Serves the text and UUID kinds, both stored as std::string. Asking for a type other than the
  // stored one throws std::bad_variant_access, here and in the flag, count, number and tab
  // getters, and run_body turns that into "E_INTERNAL". The reference is good while these
  // arguments live and nothing more is set.
  return std::get<std::string>(find(key));
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const Value& value = find(key);
  // Tests instead of throwing, so null, absent and any value that is not a string all read as no
  // text.
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

bool CommandArgs::flag(std::string_view key) const {
  return std::get<bool>(find(key));
}

std::uint32_t CommandArgs::count(std::string_view key) const {
  return std::get<std::uint32_t>(find(key));
}

double CommandArgs::number(std::string_view key) const {
  return std::get<double>(find(key));
}

PanelTab CommandArgs::tab(std::string_view key) const {
  return std::get<PanelTab>(find(key));
}

const std::vector<CommandRow>& command_table() {
  return build_table();
}

// The name must match exactly, case included. Null for an unknown name; otherwise a pointer into
// the static table, which callers may keep.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : command_table()) {
    if (row.name == name) return &row;  // length first, then the bytes
  }
  return nullptr;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  // For "pair" without its code the whole text is: invalid args `code` for command `pair`: command
  // pair missing required key code.
  return invalid_args_text(command, key, fmt::format("command {} missing required key {}", command, key));
}

// Goes by the row's specs, not by the object's members: keys no spec names are ignored, and the
// first spec that fails ends the reading. Arguments that are not an object count as having no
// keys, so a command without specs accepts null.
std::expected<CommandArgs, std::string> read_command_args(const CommandRow& row, const Json& args) {
  CommandArgs out;
  for (const ArgSpec& spec : row.args) {
    // Points into the caller's object and is used only within this round of the loop; what is kept
    // is the converted value.
    const Json* value = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(std::string(spec.key)); it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      // The one kind that may be left out. A required text sent as null is not missing: it goes on
      // to read_value and is refused there as a wrong type.
      if (spec.kind == ArgKind::optional_text) {
        out.set(spec.key, std::monostate{});
        continue;
      }
      return std::unexpected(missing_key_text(row.name, spec.key));
    }
    auto read = read_value(spec, *value);
    if (!read) return std::unexpected(invalid_args_text(row.name, spec.key, read.error()));
    out.set(spec.key, std::move(*read));
  }
  return out;
}

void dispatch_command(App& app, std::string_view name, const Json& args, const shell::CommandReply& reply) {
  const CommandRow* row = find_command(name);
  // The reply type returns void, so "return reply(...)" answers and leaves in one statement.
  if (row == nullptr) return reply(std::unexpected(command_not_found_text(name)));
  // The arguments are read here, on the caller's thread: the call's object is wiped once this returns. A
  // failure is answered at once and nothing runs.
  auto read = read_command_args(*row, args);
  if (!read) return reply(std::unexpected(std::move(read.error())));
  // The reply is given before this function returns. The empty stop token never asks for a stop,
  // so a body run in place cannot be cancelled.
  if (row->runs == Runs::in_place) return reply(run_body(*row, app, *read, {}));

  // Holds its own copy of the reply, since the caller's reference may be gone by the time the task
  // runs.
  auto answer = std::make_shared<ReplyOnce>(reply);
  // The task keeps the app by reference, so the app must outlive every spawned task; the row
  // pointer is good because the table is static. The arguments sit behind a shared pointer, so
  // copying the closure does not copy a password or any other value in them. If the closure is
  // destroyed without running, the last ReplyOnce holder goes with it and the page still gets its
  // answer.
  app.spawner.spawn(
      std::string(row->name),
      [&app, row, answer, call_args = std::make_shared<CommandArgs>(std::move(*read))](std::stop_token stop) {
        answer->answer(run_body(*row, app, *call_args, std::move(stop)));
      });
}

}  // namespace sorvin
