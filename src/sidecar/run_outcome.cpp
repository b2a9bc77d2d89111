/*
 * Turns a parsed JSON value into typed records by walking tables. Each record has a constant table
 * whose entries pair a key with a required flag and a function that checks the value's kind and
 * stores it in the field. One shared walk, read_record, applies such a table to an object or an
 * array and stops at the first problem it meets. The public readers at the end tie a record to its
 * table, and the tables call those same readers for nested records, so a whole run outcome is read
 * by recursion. No state is kept between calls.
 */
#include "sidecar/run_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

namespace sorvin {
namespace {

using Status = RecordResult<void>;

// Returns the bare unexpected rather than a full result, so the same helper can end a function
// whatever value type its RecordResult has.
std::unexpected<RecordError> failure(std::string message) {
  return std::unexpected(RecordError{std::move(message)});
}

std::unexpected<RecordError> wrong_kind(const Json& v, std::string_view expected) {
  return failure(fmt::format("invalid type: {}, expected {}", json_kind_name(v), expected));
}

// --- member rules: no coercion between kinds ---

RecordResult<std::string> as_string(const Json& v) {
  if (!v.is_string()) return wrong_kind(v, "a string");
  return v.get<std::string>();
}

// Null becomes an empty optional, while an empty string stays a value, so the two remain distinct.
RecordResult<std::optional<std::string>> as_opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = as_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Null is refused here. A member read by this rule may be left out if it is not required, but it
// cannot be sent as null; as_opt_bool is the rule that allows that.
RecordResult<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return wrong_kind(v, "a boolean");
  return v.get<bool>();
}

RecordResult<std::optional<bool>> as_opt_bool(const Json& v) {
  if (v.is_null()) return std::optional<bool>{};
  auto b = as_bool(v);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

// The unsigned test has to come first, because is_number_integer holds for unsigned numbers too. A
// signed integer that gets past it is reported as negative, and a float such as 3.0 is neither and
// fails as the wrong kind.
RecordResult<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return failure("invalid value: a negative integer, expected u64");
  return wrong_kind(v, "u64");
}

RecordResult<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still passes; 9223372036854775808 stops here, as the cast below would
    // turn it into a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return failure("invalid value: an integer out of range, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  // Unsigned values have been dealt with above, so this is a signed number and fits by its type.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return wrong_kind(v, "i64");
}

// Integers are accepted and widened, so 30 reads as 30.0. Above 2^53 an integer may be rounded to
// the nearest double.
RecordResult<double> as_f64(const Json& v) {
  if (!v.is_number()) return wrong_kind(v, "f64");
  return v.get<double>();
}

RecordResult<std::optional<std::uint32_t>> as_opt_u32(const Json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 4294967295 passes and 4294967296 fails; without the test the cast would wrap the latter to
    // 0.
    if (u > std::numeric_limits<std::uint32_t>::max()) {
      return failure("invalid value: an integer out of range, expected u32");
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(u));
  }
  if (v.is_number_integer()) return failure("invalid value: a negative integer, expected u32");
  return wrong_kind(v, "u32");
}

// Reads the elements in order and gives up at the first bad one, so the caller gets the whole list
// or an error, never a part. The message does not say which element failed. Null is not a
// sequence, so a caller that allows null tests for it first, as as_opt_options does.
template <class T, class Reader>
RecordResult<std::vector<T>> as_list(const Json& v, Reader read) {
  if (!v.is_array()) return wrong_kind(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto r = read(element);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Stores a member rule's value into a field, or passes its failure on.
template <class Field, class R>
Status assign(Field& field, R&& result) {
  // On failure the field keeps the value it had. The result is moved from even when it is an
  // lvalue, which suits the tables because they pass temporaries.
  if (!result) return std::unexpected(result.error());
  field = std::move(*result);
  return {};
}

// --- the record walk shared by every record ---

template <class T>
struct Member {
  std::string_view key;
  // Required means that the key must be present, not that its value must be non-null: a null still
  // goes to `read`, which decides.
  bool required;
  // A plain function pointer, so the lambdas in the tables cannot capture anything and receive the
  // record to fill as an argument.
  Status (*read)(T&, const Json&);
};

// A leading backtick is the sign that a member is already named. A string given for `ordinal`
// inside `fields` comes back as "`ordinal`: invalid type ...", and the outer walk leaves it alone.
// A hold field without its label fails with "missing field `label`", which starts with a letter,
// so the outer walk makes it "`fields`: missing field `label`".
std::string prefixed(std::string_view key, const RecordError& e) {
  // Nested failures already name their own member; keep only the innermost one.
  if (!e.message.empty() && e.message.front() == '`') return e.message;
  return fmt::format("`{}`: {}", key, e.message);
}

// The record is built in a local and returned when all checks have passed, so a caller never sees
// a half-filled one. T and N are both deduced from the table.
template <class T, std::size_t N>
RecordResult<T> read_record(const Json& value, std::string_view record,
                            const std::array<Member<T>, N>& members) {
  T out{};
  // Presence is tracked apart from the record, since a field that holds its default does not show
  // whether its key was given.
  std::array<bool, N> seen{};
  auto index_of = [&](std::string_view key) -> std::size_t {
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].key == key) return i;
    }
    return N;
  };

  if (value.is_object()) {
    // Holds views of the keys and pointers to the values inside `value`, which is not changed
    // during the walk, so sorting moves no JSON.
    std::vector<std::pair<std::string_view, const Json*>> entries;
    entries.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &it.value());
    // Byte order of the keys, so the failure reported does not depend on the engine's member order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, v] : entries) {
      std::size_t i = index_of(key);
      // N means no match and is also one past the table's end, so this test must stay ahead of the
      // indexing below.
      if (i == N) continue;
      if (auto r = members[i].read(out, *v); !r) return failure(prefixed(key, r.error()));
      seen[i] = true;
    }
    // Runs after the values have been read, so a member of the wrong kind is reported before a
    // missing one. Of several missing members, the first in table order is named.
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].required && !seen[i]) return failure(fmt::format("missing field `{}`", members[i].key));
    }
    return out;
  }

  if (value.is_array()) {
    // An array can leave members off its end but not out of its middle, so the shortest length
    // reaches the last required member. For a run outcome that is `resume`, the third of 15, which
    // allows 3 to 15 elements. For a hold field it is `ordinal`, the ninth of 9, so all nine must
    // be there.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].required) needed = i + 1;
    }
    // The upper bound also keeps the indexing of `members` below in range.
    if (value.size() > N || value.size() < needed) {
      return failure(fmt::format("invalid length {}, expected {} with {} to {} elements", value.size(),
                                 record, needed, N));
    }
    // Position alone picks the member, so reordering a table changes what an array means. An
    // optional member in the middle still needs a value its rule accepts: [null, [], []] is a
    // valid run outcome, with a null engine, no fields and a resume read from an empty array, but
    // null in place of the second element fails.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = members[i].read(out, value[i]); !r) return failure(prefixed(members[i].key, r.error()));
    }
    return out;
  }

  // Null lands here as well, so a member that may hold either null or a record has to test for
  // null before calling the record's reader.
  return wrong_kind(value, record);
}

// --- the records ---

std::unexpected<RecordError> unknown_outcome(std::string_view name) {
  // The name is shown escaped and cut short; it comes from the engine.
  std::string shown = dump_json(Json(std::string(name.substr(0, 64))));
  // The list in this text is only shown; the matching is done by portal_outcome_from_name, so a
  // new outcome has to be added in both places.
  return failure(fmt::format(
      "unknown variant {}, expected one of `signed_in`, `already_signed_in`, `wrong_password`, `no_account`, "
      "`locked`, `captcha`, `unknown`",
      shown));
}

// The order of the entries is the order of the array form: ["us", "United States"] gives the value
// "us" and the label "United States". Both are required, so an array must have exactly two
// elements.
const std::array<Member<ParkOption>, 2> kParkOptionMembers = {{
    {"value", true, [](ParkOption& o, const Json& v) { return assign(o.value, as_string(v)); }},
    {"label", true, [](ParkOption& o, const Json& v) { return assign(o.label, as_string(v)); }},
}};

// Null gives an empty optional and [] gives a list without options, so the record can tell the two
// apart.
RecordResult<std::optional<std::vector<ParkOption>>> as_opt_options(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<ParkOption>>{};
  auto list = as_list<ParkOption>(v, read_park_option);
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<ParkOption>>(std::move(*list));
}

// Only the first member is required, so an array may have 1 to 9 elements. The flags are optional
// booleans and keep three states: true, false and not given.
const std::array<Member<ParkQuestion>, 9> kParkQuestionMembers = {{
    {"question_text", true,
     [](ParkQuestion& q, const Json& v) { return assign(q.question_text, as_string(v)); }},
    {"question_key", false,
     [](ParkQuestion& q, const Json& v) { return assign(q.question_key, as_opt_string(v)); }},
    {"field_label", false,
     [](ParkQuestion& q, const Json& v) { return assign(q.field_label, as_opt_string(v)); }},
    {"kind", false, [](ParkQuestion& q, const Json& v) { return assign(q.kind, as_opt_string(v)); }},
    {"options", false, [](ParkQuestion& q, const Json& v) { return assign(q.options, as_opt_options(v)); }},
    {"options_truncated", false,
     [](ParkQuestion& q, const Json& v) { return assign(q.options_truncated, as_opt_bool(v)); }},
    {"required", false, [](ParkQuestion& q, const Json& v) { return assign(q.required, as_opt_bool(v)); }},
    {"essay", false, [](ParkQuestion& q, const Json& v) { return assign(q.essay, as_opt_bool(v)); }},
    {"max_length", false, [](ParkQuestion& q, const Json& v) { return assign(q.max_length, as_opt_u32(v)); }},
}};

// After the two reasons come the members of a ParkQuestion in the same order, but here
// `question_text` is optional, so a park need not hold a question. A member added to one table may
// be needed in the other.
const std::array<Member<ParkInfo>, 12> kParkInfoMembers = {{
    {"park_reason", true, [](ParkInfo& p, const Json& v) { return assign(p.park_reason, as_string(v)); }},
    {"blocked_reason", false,
     [](ParkInfo& p, const Json& v) { return assign(p.blocked_reason, as_opt_string(v)); }},
    {"question_text", false,
     [](ParkInfo& p, const Json& v) { return assign(p.question_text, as_opt_string(v)); }},
    {"question_key", false,
     [](ParkInfo& p, const Json& v) { return assign(p.question_key, as_opt_string(v)); }},
    {"field_label", false,
     [](ParkInfo& p, const Json& v) { return assign(p.field_label, as_opt_string(v)); }},
    {"kind", false, [](ParkInfo& p, const Json& v) { return assign(p.kind, as_opt_string(v)); }},
    {"options", false, [](ParkInfo& p, const Json& v) { return assign(p.options, as_opt_options(v)); }},
    {"options_truncated", false,
     [](ParkInfo& p, const Json& v) { return assign(p.options_truncated, as_opt_bool(v)); }},
    {"required", false, [](ParkInfo& p, const Json& v) { return assign(p.required, as_opt_bool(v)); }},
    {"essay", false, [](ParkInfo& p, const Json& v) { return assign(p.essay, as_opt_bool(v)); }},
    {"max_length", false, [](ParkInfo& p, const Json& v) { return assign(p.max_length, as_opt_u32(v)); }},
    {"extra_questions", false,
     [](ParkInfo& p, const Json& v) {
       // There is no test for null, so "extra_questions": null fails the park and with it the
       // whole run outcome; leaving the key out is accepted.
       return assign(p.extra_questions, as_list<ParkQuestion>(v, read_park_question));
     }},
}};

// `credit_used` is not required but is read as a plain boolean, so it can be left out and cannot
// be null. `ordinal` may be negative.
const std::array<Member<HoldField>, 9> kHoldFieldMembers = {{
    {"field_group", true, [](HoldField& f, const Json& v) { return assign(f.field_group, as_string(v)); }},
    {"label", true, [](HoldField& f, const Json& v) { return assign(f.label, as_string(v)); }},
    {"display_value", false,
     [](HoldField& f, const Json& v) { return assign(f.display_value, as_opt_string(v)); }},
    {"source", true, [](HoldField& f, const Json& v) { return assign(f.source, as_string(v)); }},
    {"bank_value", false, [](HoldField& f, const Json& v) { return assign(f.bank_value, as_opt_string(v)); }},
    {"refusal_reason", false,
     [](HoldField& f, const Json& v) { return assign(f.refusal_reason, as_opt_string(v)); }},
    {"credit_used", false, [](HoldField& f, const Json& v) { return assign(f.credit_used, as_bool(v)); }},
    {"chosen_option", false,
     [](HoldField& f, const Json& v) { return assign(f.chosen_option, as_opt_string(v)); }},
    {"ordinal", true, [](HoldField& f, const Json& v) { return assign(f.ordinal, as_i64(v)); }},
}};

// Nothing is required, so both {} and [] read as a resume with its default fields.
const std::array<Member<ResumeInfo>, 3> kResumeInfoMembers = {{
    {"filename", false, [](ResumeInfo& r, const Json& v) { return assign(r.filename, as_opt_string(v)); }},
    {"format", false, [](ResumeInfo& r, const Json& v) { return assign(r.format, as_opt_string(v)); }},
    {"attached", false, [](ResumeInfo& r, const Json& v) { return assign(r.attached, as_bool(v)); }},
}};

// `detail` may be left out but not null, as it is read by the plain string rule.
const std::array<Member<EditApplyResult>, 4> kEditApplyResultMembers = {{
    {"label", true, [](EditApplyResult& e, const Json& v) { return assign(e.label, as_string(v)); }},
    {"ok", true, [](EditApplyResult& e, const Json& v) { return assign(e.ok, as_bool(v)); }},
    {"detail", false, [](EditApplyResult& e, const Json& v) { return assign(e.detail, as_string(v)); }},
    {"after", false,
     [](EditApplyResult& e, const Json& v) -> Status {
       // No kind is checked: whatever JSON was sent is kept as it is, null included.
       e.after = v;
       return {};
     }},
}};

// A name that is not a known outcome fails here as "`outcome`: unknown variant ...", and that
// fails the whole run outcome rather than dropping the portal status.
const std::array<Member<SidecarPortalStatus>, 2> kPortalStatusMembers = {{
    {"host", true, [](SidecarPortalStatus& s, const Json& v) { return assign(s.host, as_string(v)); }},
    {"outcome", true,
     [](SidecarPortalStatus& s, const Json& v) { return assign(s.outcome, read_portal_outcome(v)); }},
}};

// Two kinds of optional member are mixed here. The paths, hash, URL, hold id, `park`,
// `handoff_window` and `portal_status` take null as absent. `fields`, `seconds_left`,
// `duration_ms`, `code_wall_open`, `code_retry` and `edits` may be left out but fail on null.
const std::array<Member<RunOutcome>, 15> kRunOutcomeMembers = {{
    {"engine", true,
     [](RunOutcome& o, const Json& v) -> Status {
       // The key must be present, but its value may be of any kind, even null.
       o.engine = v;
       return {};
     }},
    {"fields", false,
     [](RunOutcome& o, const Json& v) { return assign(o.fields, as_list<HoldField>(v, read_hold_field)); }},
    {"resume", true, [](RunOutcome& o, const Json& v) { return assign(o.resume, read_resume_info(v)); }},
    {"snapshot_path", false,
     [](RunOutcome& o, const Json& v) { return assign(o.snapshot_path, as_opt_string(v)); }},
    {"snapshot_sha256", false,
     [](RunOutcome& o, const Json& v) { return assign(o.snapshot_sha256, as_opt_string(v)); }},
    {"park", false,
     [](RunOutcome& o, const Json& v) -> Status {
       // Tested here because read_park_info refuses null as the wrong kind.
       if (v.is_null()) {
         o.park.reset();
         return {};
       }
       return assign(o.park, read_park_info(v));
     }},
    {"hold_id", false, [](RunOutcome& o, const Json& v) { return assign(o.hold_id, as_opt_string(v)); }},
    {"seconds_left", false, [](RunOutcome& o, const Json& v) { return assign(o.seconds_left, as_f64(v)); }},
    {"withdraw_url", false,
     [](RunOutcome& o, const Json& v) { return assign(o.withdraw_url, as_opt_string(v)); }},
    {"duration_ms", false, [](RunOutcome& o, const Json& v) { return assign(o.duration_ms, as_u64(v)); }},
    {"code_wall_open", false,
     [](RunOutcome& o, const Json& v) { return assign(o.code_wall_open, as_bool(v)); }},
    {"code_retry", false, [](RunOutcome& o, const Json& v) { return assign(o.code_retry, as_bool(v)); }},
    {"edits", false,
     [](RunOutcome& o, const Json& v) {
       return assign(o.edits, as_list<EditApplyResult>(v, read_edit_apply_result));
     }},
    {"handoff_window", false,
     [](RunOutcome& o, const Json& v) -> Status {
       // Without this branch the field would hold a JSON null and count as set.
       if (v.is_null()) {
         o.handoff_window.reset();
       } else {
         o.handoff_window = v;
       }
       return {};
     }},
    {"portal_status", false,
     [](RunOutcome& o, const Json& v) -> Status {
       if (v.is_null()) {
         o.portal_status.reset();
         return {};
       }
       return assign(o.portal_status, read_portal_status(v));
     }},
}};

}  // namespace

// The name passed along appears only in messages about a wrong kind or length; the table decides
// what is read.
RecordResult<RunOutcome> read_run_outcome(const Json& value) {
  return read_record(value, "struct RunOutcome", kRunOutcomeMembers);
}
RecordResult<HoldField> read_hold_field(const Json& value) {
  return read_record(value, "struct HoldField", kHoldFieldMembers);
}
RecordResult<ResumeInfo> read_resume_info(const Json& value) {
  return read_record(value, "struct ResumeInfo", kResumeInfoMembers);
}
RecordResult<EditApplyResult> read_edit_apply_result(const Json& value) {
  return read_record(value, "struct EditApplyResult", kEditApplyResultMembers);
}
RecordResult<SidecarPortalStatus> read_portal_status(const Json& value) {
  return read_record(value, "struct SidecarPortalStatus", kPortalStatusMembers);
}
RecordResult<ParkInfo> read_park_info(const Json& value) {
  return read_record(value, "struct ParkInfo", kParkInfoMembers);
}
RecordResult<ParkQuestion> read_park_question(const Json& value) {
  return read_record(value, "struct ParkQuestion", kParkQuestionMembers);
}
RecordResult<ParkOption> read_park_option(const Json& value) {
  return read_record(value, "struct ParkOption", kParkOptionMembers);
}

// Takes the name as a string or as the single key of an object whose value is null, so "captcha"
// and {"captcha": null} give the same outcome.
RecordResult<SidecarPortalOutcome> read_portal_outcome(const Json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto o = portal_outcome_from_name(name)) return *o;
    return unknown_outcome(name);
  }
  if (value.is_object()) {
    // Also keeps an empty object from reaching begin() below, where there would be no entry to
    // read.
    if (value.size() != 1)
      return failure("invalid value: a map of the wrong size, expected enum SidecarPortalOutcome");
    auto it = value.begin();
    auto o = portal_outcome_from_name(it.key());
    if (!o) return unknown_outcome(it.key());
    // Checked after the name, so {"captcha": 1} is reported for its value and {"other": 1} for its
    // name.
    if (!it.value().is_null()) return wrong_kind(it.value(), "unit variant");
    return *o;
  }
  return wrong_kind(value, "enum SidecarPortalOutcome");
}

}  // namespace sorvin
