// The job-site index `portals.json`: one row per job-site host with a saved password (the user name, who
// saved it, how the last sign-in went). Never holds a password. A file that is missing or breaks any rule
// reads as an empty list; such a file is moved aside before it is first rewritten, never written over.
//
// Locks: every load-change-save holds `portal_index_lock()` from before the load until after the save
// (`persist_portal_row` and `record_portal_status` take it themselves; other writers take it and call
// `save_portal_index`). Read-only users load without it. The map files' lock is never taken while it is held.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/json.hpp"

namespace sorvin {

struct RunOutcome;

enum class PortalStatus { Never, Ok, Failed, SigningIn };
enum class PortalFailReason { WrongPassword, NoAccount, Locked, Captcha, Unknown };
enum class PortalSource { Panel, Phone, Web };

std::string_view portal_status_word(PortalStatus status);
std::string_view portal_fail_reason_word(PortalFailReason reason);
std::string_view portal_source_word(PortalSource source);
std::optional<PortalStatus> parse_portal_status(std::string_view word);
std::optional<PortalFailReason> parse_portal_fail_reason(std::string_view word);
std::optional<PortalSource> parse_portal_source(std::string_view word);

struct PortalRow {
  std::string host;
  std::string username;
  PortalStatus status = PortalStatus::Never;
  std::optional<PortalFailReason> reason;
  PortalSource source = PortalSource::Panel;
  std::string updated_at;  // RFC 3339, whole seconds, "Z"

  friend bool operator==(const PortalRow&, const PortalRow&) = default;
};

// The rows of a `portals.json` text; any failure gives an empty list.
std::vector<PortalRow> parse_portal_index(std::string_view text);
// `portals.json` in the data directory; never fails. Logs only a file that is not the person's own, which it
// moves aside.
std::vector<PortalRow> load_portal_index();
std::filesystem::path portal_index_path();

// The one process-wide lock of `portals.json`.
std::mutex& portal_index_lock();

// One row as the index writes it; `reason` is left out when absent.
Json portal_row_json(const PortalRow& row);
// The compact JSON text of the list of `portal_row_json` rows ("[]" when empty).
std::string serialize_portal_index(const std::vector<PortalRow>& rows);

// Writes the whole list through "portals.json.<pid>.tmp" and a rename, creating the data directory first. A
// file that is there but does not read as an index is moved aside first. The caller holds the lock.
std::expected<void, IoError> save_portal_index(const std::vector<PortalRow>& rows);

// Replaces the row of `host` in place (every member), else appends `row`; under the lock. A failed save is
// logged ("could not persist the job site index: {}") and returned.
std::expected<void, IoError> persist_portal_row(std::string_view host, const PortalRow& row);

// A fill run's sign-in outcome for the posting at `link`: when the engine reported one for the posting's own
// canonical host and that host has a row, the row's status, reason and `updated_at` change (the file is
// rewritten only then). A successful sign-in also takes the host off the sign-in walls, after the lock is
// let go.
void record_portal_status(std::string_view link, const RunOutcome& outcome, const Clock& clock);

// `t` as the index writes it: UTC, whole seconds, "Z".
std::string portal_time_text(SysTime t);

}  // namespace sorvin
