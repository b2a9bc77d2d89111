// Notices: short messages for the person in the panel's list, kept newest first and saved whole to
// notices.json after each change. The list is a plain value that the shared state holds; every operation here
// takes it by reference and expects the caller to hold the lock that guards it, and takes the current time
// from the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace sorvin {

// Names are written as shown; the order is part of the vocabulary.
enum class NoticeKind : std::uint8_t {
  failed_receipt,
  failed_handoff_receipt,
  resume_sync_failed,
  update_failed,
  circuit_breaker_tripped,
  sidecar_crash,
  pairing_lost,
  hold_expired_offline,
  server_hiccup,
  engine_error_stopped,
  offline,
  posting_closed,
  handoff_opened_late,
  lockbox_saved,
  lockbox_failed,
  lockbox_returned,
};
inline constexpr std::size_t kNoticeKindCount = 16;

enum class NoticeSeverity : std::uint8_t { needs_you, info };

// The pick a notice is about.
struct NoticeLink {
  std::string pick_id;
  bool operator==(const NoticeLink&) const = default;
};

struct Notice {
  std::string id;  // version-4 UUID, lower-case hyphenated
  NoticeKind kind = NoticeKind::failed_receipt;
  NoticeSeverity severity = NoticeSeverity::info;
  std::string title;
  std::optional<std::string> detail;
  SysTime created_at{};
  bool read = false;
  bool dismissed = false;
  std::optional<NoticeLink> link;
  std::optional<SysTime> resolved_at;  // set by the raiser's side when the condition ended
  std::optional<std::string> portal_host;

  bool operator==(const Notice&) const = default;
};

// Index 0 is the newest notice.
using NoticeList = std::deque<Notice>;

// A new notice of a kind is dropped while the newest unresolved notice of that kind (and host) is younger
// than this.
inline constexpr std::chrono::seconds kNoticeDuplicateWindow{600};
inline constexpr std::chrono::seconds kNoticeMaxAge{2'592'000};  // 30 days
inline constexpr std::size_t kMaxNotices = 200;

std::filesystem::path notices_path();  // data_dir() / "notices.json"

// Adds a notice at the front unless the newest matching one (same kind, same host, unresolved) is less than
// the duplicate window old, then persists. True when the notice was added.
bool raise_notice(NoticeList& list, SysTime now, NoticeKind kind, NoticeSeverity severity, std::string title,
                  std::optional<std::string> detail, std::optional<NoticeLink> link,
                  std::optional<std::string> portal_host);

// The same without the duplicate window, for warnings that must reach the person every time.
void raise_notice_always(NoticeList& list, SysTime now, NoticeKind kind, NoticeSeverity severity,
                         std::string title, std::optional<std::string> detail, std::optional<NoticeLink> link,
                         std::optional<std::string> portal_host);

// Removes dismissed notices, those created before now minus 30 days, and all but the newest 200.
void prune_notices(NoticeList& list, SysTime now);

// Prunes the list in place and rewrites notices.json; a failed write is logged, and the pruned list stays.
void persist_notices(NoticeList& list, SysTime now);

// Reads notices.json (none: an empty list); one it cannot use is said once, moved aside, and reads empty.
NoticeList load_notices();

// The file's text, for tests and for the panel's notice-list command, which writes the same encodings.
std::expected<NoticeList, JsonError> parse_notices(std::string_view text);
Json notices_to_json(const NoticeList& list);
Json notice_to_json(const Notice& notice);
std::expected<Notice, JsonError> notice_from_json(const Json& value);

// Member encodings shared with the panel's notice-list command.
std::string_view notice_kind_name(NoticeKind kind);
std::string_view notice_severity_name(NoticeSeverity severity);
std::optional<NoticeKind> read_notice_kind(std::string_view name);
std::optional<NoticeSeverity> read_notice_severity(std::string_view name);
std::expected<NoticeLink, JsonError> read_notice_link(const Json& value);
Json write_notice_id_field(std::string_view id);
Json write_notice_kind_field(NoticeKind kind);
Json write_notice_severity_field(NoticeSeverity severity);
Json write_notice_link_field(const std::optional<NoticeLink>& link);
Json write_notice_time_field(SysTime t);  // RFC 3339 in UTC ending in "Z"

}  // namespace sorvin
