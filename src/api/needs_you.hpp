// The needs-you list: picks the worker parked that wait for the person (questions, sign-in walls, missing
// resumes, hand-offs), read from the "needs_you_list" remote procedure and written back for the panel with
// every member present.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "records/engine_result.hpp"  // ParkOption

namespace sorvin {

class ApiError;
class BackendClient;

struct NeedsYouQuestion {
  std::string id;
  std::optional<std::string> question_key;
  std::string question_text;
  std::optional<std::string> field_label;
  std::optional<std::string> kind;
  std::optional<std::vector<ParkOption>> options;
  std::optional<bool> options_truncated;
  std::optional<bool> required;
  std::uint32_t position = 0;

  static std::expected<NeedsYouQuestion, JsonError> from_json(const Json& value);
  friend bool operator==(const NeedsYouQuestion&, const NeedsYouQuestion&) = default;
};

struct NeedsYouRow {
  std::string pick_id;
  std::string company;
  std::string title;
  std::string url;
  std::string ats;
  std::optional<std::string> park_reason;
  std::optional<std::string> reason_text;
  std::optional<std::string> parked_at;
  std::optional<std::string> question_key;
  std::optional<std::string> question_text;
  std::optional<std::string> kind;
  std::optional<std::vector<ParkOption>> options;
  std::optional<bool> handed_off;
  std::optional<std::string> original_reason_text;
  std::optional<std::string> question_id;
  std::optional<std::uint32_t> open_question_count;
  std::vector<NeedsYouQuestion> questions;
  std::optional<std::string> portal_host;

  static std::expected<NeedsYouRow, JsonError> from_json(const Json& value);
  friend bool operator==(const NeedsYouRow&, const NeedsYouRow&) = default;
};

// The reply of "needs_you_list": a JSON array of rows (null or an object is not a list).
struct NeedsYouList {
  std::vector<NeedsYouRow> rows;
  static std::expected<NeedsYouList, JsonError> from_json(const Json& value);
};

// Written forms: every member in declared order, none as null.
Json park_option_json(const ParkOption& option);
// The park options list, [{"value","label"}, ...] in list order: the one writer of the needs-you rows, the
// panel state and the park reports.
Json serialize_park_options(const std::vector<ParkOption>& options);
Json needs_you_question_json(const NeedsYouQuestion& question);
Json needs_you_row_json(const NeedsYouRow& row);
Json needs_you_list_json(const std::vector<NeedsYouRow>& rows);

// The current list, through the user session; after a 401 one new session and one more call.
std::expected<std::vector<NeedsYouRow>, ApiError> fetch_needs_you(const BackendClient& client);

}  // namespace sorvin
