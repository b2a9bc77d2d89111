/*
 * Turns the job-site index between its JSON text and rows in memory, and applies changes to single
 * rows. A change loads the list, edits that copy and hands all of it to save_portal_index, which
 * announces the rows once they are written. Reading is all or nothing: one bad row voids the text,
 * and loaders then see an empty list. Saving asks try_parse_portal_index instead, which tells a
 * damaged file from an empty one.
 */
#include "portal/index.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/json.hpp"
#include "config/data_dir.hpp"
#include "logging/log.hpp"
#include "portal/host.hpp"
#include "portal/host_maps.hpp"
#include "portal/log_target.hpp"
#include "portal/rows_changed.hpp"
#include "records/engine_result.hpp"

namespace sorvin {
namespace {

// Both directions go through these tables, so a word that is written also reads back. Changing a
// word here makes an index that already holds the old one unreadable as a whole.
constexpr std::array<std::pair<PortalStatus, std::string_view>, 4> kStatusWords = {{
    {PortalStatus::Never, "never"},
    {PortalStatus::Ok, "ok"},
    {PortalStatus::Failed, "failed"},
    {PortalStatus::SigningIn, "signing_in"},
}};
constexpr std::array<std::pair<PortalFailReason, std::string_view>, 5> kReasonWords = {{
    {PortalFailReason::WrongPassword, "wrong_password"},
    {PortalFailReason::NoAccount, "no_account"},
    {PortalFailReason::Locked, "locked"},
    {PortalFailReason::Captcha, "captcha"},
    {PortalFailReason::Unknown, "unknown"},
}};
constexpr std::array<std::pair<PortalSource, std::string_view>, 3> kSourceWords = {{
    {PortalSource::Panel, "panel"},
    {PortalSource::Phone, "phone"},
    {PortalSource::Web, "web"},
}};

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, w] : table) {
    if (v == value) return w;
  }
  // A value outside the table gets the first word, so such a status would be written as "never";
  // keep that in mind when reordering the entries.
  return table[0].second;
}

template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view word) {
  for (const auto& [v, w] : table) {
    if (w == word) return v;
  }
  return std::nullopt;
}

std::optional<PortalRow> read_row(const Json& value) {
  Fields f(value, "PortalRow");
  PortalRow row;
  row.host = f.str("host");
  row.username = f.str("username");
  const std::string status = f.str("status");
  const std::optional<std::string> reason = f.opt_str("reason");
  const std::string source = f.str("source");
  row.updated_at = f.str("updated_at");
  // One check covers all the reads above. Host and time stay plain text here; their form is not
  // checked.
  if (!f.ok()) return std::nullopt;
  const auto s = parse_portal_status(status);
  const auto src = parse_portal_source(source);
  if (!s || !src) return std::nullopt;
  row.status = *s;
  row.source = *src;
  if (reason) {
    row.reason = parse_portal_fail_reason(*reason);
    // A missing reason is fine, but an unknown word refuses the row and with it the whole index.
    if (!row.reason) return std::nullopt;
  }
  return row;
}

// The rows of an index text, or nothing when the text is not a whole, valid index.
std::optional<std::vector<PortalRow>> try_parse_portal_index(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<PortalRow> rows;
  rows.reserve(doc->size());
  for (const Json& element : *doc) {
    auto row = read_row(element);
    // With three rows and the second one broken, the result is nothing, not the two good rows;
    // save_portal_index then moves the file aside instead of losing the broken row.
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::pair<PortalStatus, std::optional<PortalFailReason>> status_of(SidecarPortalOutcome outcome) {
  switch (outcome) {
    case SidecarPortalOutcome::signed_in:
    case SidecarPortalOutcome::already_signed_in:
      return {PortalStatus::Ok, std::nullopt};
    case SidecarPortalOutcome::wrong_password:
      return {PortalStatus::Failed, PortalFailReason::WrongPassword};
    case SidecarPortalOutcome::no_account:
      return {PortalStatus::Failed, PortalFailReason::NoAccount};
    case SidecarPortalOutcome::locked:
      return {PortalStatus::Failed, PortalFailReason::Locked};
    case SidecarPortalOutcome::captcha:
      return {PortalStatus::Failed, PortalFailReason::Captcha};
    case SidecarPortalOutcome::unknown:
      break;
  }
  return {PortalStatus::Failed, PortalFailReason::Unknown};
}

}  // namespace

std::string_view portal_status_word(PortalStatus status) {
  return word_of(kStatusWords, status);
}
std::string_view portal_fail_reason_word(PortalFailReason reason) {
  return word_of(kReasonWords, reason);
}
std::string_view portal_source_word(PortalSource source) {
  return word_of(kSourceWords, source);
}
std::optional<PortalStatus> parse_portal_status(std::string_view word) {
  return value_of(kStatusWords, word);
}
std::optional<PortalFailReason> parse_portal_fail_reason(std::string_view word) {
  return value_of(kReasonWords, word);
}
std::optional<PortalSource> parse_portal_source(std::string_view word) {
  return value_of(kSourceWords, word);
}

std::vector<PortalRow> parse_portal_index(std::string_view text) {
  auto rows = try_parse_portal_index(text);
  if (!rows) return {};
  return std::move(*rows);
}

std::filesystem::path portal_index_path() {
  return data_dir() / "portals.json";
}

std::vector<PortalRow> load_portal_index() {
  // Reading alone needs no lock: the file is replaced by a rename, so a reader gets the old list
  // or the new one whole. A load that leads to a save does need it, or a change made in between is
  // lost.
  auto text = read_file_if_own_or_aside(portal_index_path(), kPortalLogTarget);
  if (!text) return {};
  return parse_portal_index(*text);
}

std::mutex& portal_index_lock() {
  // The mutex is not recursive: a thread that holds it must not call persist_portal_row or
  // record_portal_status.
  static std::mutex mu;
  return mu;
}

std::string portal_time_text(SysTime t) {
  // Rounds down, so 12:00:05.9 is written as 12:00:05Z.
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(t), UtcSuffix::Z);
}

Json portal_row_json(const PortalRow& row) {
  Json object = Json::object();
  object["host"] = row.host;
  object["username"] = row.username;
  object["status"] = std::string(portal_status_word(row.status));
  if (row.reason) object["reason"] = std::string(portal_fail_reason_word(*row.reason));
  object["source"] = std::string(portal_source_word(row.source));
  object["updated_at"] = row.updated_at;
  return object;
}

std::string serialize_portal_index(const std::vector<PortalRow>& rows) {
  Json list = Json::array();
  for (const PortalRow& row : rows) list.push_back(portal_row_json(row));
  return dump_json(list);
}

std::expected<void, IoError> save_portal_index(const std::vector<PortalRow>& rows) {
  const std::filesystem::path folder = data_dir();
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  const std::filesystem::path path = portal_index_path();
  // An index this reader refuses (damaged, or written by a newer version) is kept, not written over.
  if (auto current = read_file(path); current && !try_parse_portal_index(*current)) {
    // When the refused file cannot be moved, the save ends here and the file stays as it was. A
    // file that is missing or cannot be read skips this step.
    if (auto moved = move_file_aside(path, "did not hold a job site index"); !moved) {
      return std::unexpected(moved.error());
    }
  }
  auto written = write_file_atomic(path, serialize_portal_index(rows));
  // Comes only after the new file is in place, while the caller still holds the index lock, so
  // what it runs must not take that lock.
  if (written) portal_rows_changed();
  return written;
}

std::expected<void, IoError> persist_portal_row(std::string_view host, const PortalRow& row) {
  std::expected<void, IoError> saved;
  {
    std::lock_guard lock(portal_index_lock());
    // If the file was refused, this list is empty: the save moves the old file aside and the new
    // index holds just this row.
    std::vector<PortalRow> rows = load_portal_index();
    bool replaced = false;
    for (PortalRow& existing : rows) {
      if (existing.host == host) {
        existing = row;
        replaced = true;
        break;
      }
    }
    if (!replaced) rows.push_back(row);
    saved = save_portal_index(rows);
  }
  if (!saved) log::warn(kPortalLogTarget, "could not persist the job site index: {}", saved.error().message);
  return saved;
}

void record_portal_status(std::string_view link, const RunOutcome& outcome, const Clock& clock) {
  if (!outcome.portal_status) return;
  const auto host = workday_host(link);
  // The reported host is compared as it stands, so it must already be in canonical form; a report
  // about another host changes nothing.
  if (!host || *host != outcome.portal_status->host) return;
  const auto [status, reason] = status_of(outcome.portal_status->outcome);

  // Empty when no row matched and nothing was written, else the save's success or its error.
  std::optional<std::expected<void, IoError>> saved;
  {
    std::lock_guard lock(portal_index_lock());
    std::vector<PortalRow> rows = load_portal_index();
    for (PortalRow& row : rows) {
      if (row.host != *host) continue;
      row.status = status;
      // Also overwritten with nothing, so a success clears the reason of an earlier failure.
      row.reason = reason;
      row.updated_at = portal_time_text(clock.utc_now());
      // Only a changed row is written back: a file this reader refused would otherwise be replaced by an
      // empty list and every saved password would become unusable.
      saved = save_portal_index(rows);
      break;
    }
  }
  if (saved && !*saved) {
    log::warn(kPortalLogTarget, "could not persist the job site index: {}", saved->error().message);
  }
  // Reached even when the host has no row or the save failed: the sign-in itself worked, so the
  // host no longer waits at the wall.
  if (outcome.portal_status->outcome == SidecarPortalOutcome::signed_in ||
      outcome.portal_status->outcome == SidecarPortalOutcome::already_signed_in) {
    forget_lockbox_wall(*host);
  }
}

}  // namespace sorvin
