// The engine's answer to a fill, a submit, a code, reviewer edits or an abandon, read strictly: a member of
// the wrong kind or a missing required member fails the whole record; unknown keys are skipped at every
// depth. Every record is also accepted as an array of its members in declared order. The records themselves
// live in records/engine_result.hpp, shared with the backend client.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "records/engine_result.hpp"

namespace sorvin {

// One line naming the first problem met; it never carries a value from the record.
struct RecordError {
  std::string message;
};

template <class T>
using RecordResult = std::expected<T, RecordError>;

RecordResult<RunOutcome> read_run_outcome(const Json& value);

RecordResult<HoldField> read_hold_field(const Json& value);
RecordResult<ResumeInfo> read_resume_info(const Json& value);
RecordResult<EditApplyResult> read_edit_apply_result(const Json& value);
RecordResult<SidecarPortalStatus> read_portal_status(const Json& value);
RecordResult<SidecarPortalOutcome> read_portal_outcome(const Json& value);
RecordResult<ParkInfo> read_park_info(const Json& value);
RecordResult<ParkQuestion> read_park_question(const Json& value);
RecordResult<ParkOption> read_park_option(const Json& value);

}  // namespace sorvin
