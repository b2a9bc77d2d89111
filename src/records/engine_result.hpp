// The records of the engine's answer (`RunOutcome`: the held form's fields, the resume it attached, where it
// parked and why, the options of a parked question, ...). The engine's reader fills them
// (sidecar/run_outcome) and the backend client writes them into hold and park bodies, so both include this
// and not each other.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace sorvin {

// One choice offered with a parked question; the engine's park records and the backend's needs-you rows
// carry the same record.
struct ParkOption {
  std::string value;
  std::string label;

  // The backend reply's reader (defined with the needs-you records).
  static std::expected<ParkOption, JsonError> from_json(const Json& value);
  friend bool operator==(const ParkOption&, const ParkOption&) = default;
};

struct ParkQuestion {
  std::string question_text;
  std::optional<std::string> question_key;
  std::optional<std::string> field_label;
  std::optional<std::string> kind;
  std::optional<std::vector<ParkOption>> options;
  std::optional<bool> options_truncated;
  std::optional<bool> required;
  std::optional<bool> essay;
  std::optional<std::uint32_t> max_length;
  friend bool operator==(const ParkQuestion&, const ParkQuestion&) = default;
};

struct ParkInfo {
  std::string park_reason;
  std::optional<std::string> blocked_reason;
  std::optional<std::string> question_text;
  std::optional<std::string> question_key;
  std::optional<std::string> field_label;
  std::optional<std::string> kind;
  std::optional<std::vector<ParkOption>> options;
  std::optional<bool> options_truncated;
  std::optional<bool> required;
  std::optional<bool> essay;
  std::optional<std::uint32_t> max_length;
  std::vector<ParkQuestion> extra_questions;
  friend bool operator==(const ParkInfo&, const ParkInfo&) = default;
};

struct HoldField {
  std::string field_group;
  std::string label;
  std::optional<std::string> display_value;
  std::string source;
  std::optional<std::string> bank_value;
  std::optional<std::string> refusal_reason;
  bool credit_used = false;
  std::optional<std::string> chosen_option;
  std::int64_t ordinal = 0;
  friend bool operator==(const HoldField&, const HoldField&) = default;
};

struct ResumeInfo {
  std::optional<std::string> filename;
  std::optional<std::string> format;
  bool attached = false;
  friend bool operator==(const ResumeInfo&, const ResumeInfo&) = default;
};

struct EditApplyResult {
  std::string label;
  bool ok = false;
  std::string detail;
  Json after;  // null when absent

  // The read-back text reported for this edit: a string as it stands, "true"/"false", "" for null, compact
  // JSON text for anything else.
  std::string after_text() const;
  friend bool operator==(const EditApplyResult&, const EditApplyResult&) = default;
};

enum class SidecarPortalOutcome {
  signed_in,
  already_signed_in,
  wrong_password,
  no_account,
  locked,
  captcha,
  unknown
};

std::string_view portal_outcome_name(SidecarPortalOutcome outcome);
std::optional<SidecarPortalOutcome> portal_outcome_from_name(std::string_view name);

struct SidecarPortalStatus {
  std::string host;
  SidecarPortalOutcome outcome = SidecarPortalOutcome::unknown;
  friend bool operator==(const SidecarPortalStatus&, const SidecarPortalStatus&) = default;
};

struct RunOutcome {
  Json engine;  // any JSON value, null kept
  std::vector<HoldField> fields;
  ResumeInfo resume;
  std::optional<std::string> snapshot_path;
  std::optional<std::string> snapshot_sha256;
  std::optional<ParkInfo> park;
  std::optional<std::string> hold_id;
  double seconds_left = 0.0;
  std::optional<std::string> withdraw_url;
  std::uint64_t duration_ms = 0;
  bool code_wall_open = false;
  bool code_retry = false;
  std::vector<EditApplyResult> edits;
  std::optional<Json> handoff_window;  // null counts as absent
  std::optional<SidecarPortalStatus> portal_status;

  // The engine summary's "outcome" text, when `engine` is an object holding a string there.
  std::optional<std::string> engine_outcome() const;
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

}  // namespace sorvin
