/*
 * Keeps a bounded, newest-first list of notices in memory and mirrors it to notices.json. Raising
 * a notice puts it at the front, prunes the list and rewrites the whole file; load_notices reads
 * that file back through parse_notices. Small per-member writers and readers carry the JSON form,
 * with kinds and severities stored by name rather than number. Reading is strict: one bad member
 * rejects its notice, and with it the whole list.
 */
#include "config/notices.hpp"

#include <algorithm>
#include <utility>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/uuid.hpp"
#include "config/data_dir.hpp"
#include "config/log_target.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

// Indexed by the numeric value of NoticeKind, so the order must match the enum exactly: offline is
// 10 and takes entry 10. A new kind needs its name at the same position and kNoticeKindCount
// raised. Swapping two names would silently turn saved notices into the wrong kind.
constexpr std::array<std::string_view, kNoticeKindCount> kKindNames = {
    "failed_receipt",
    "failed_handoff_receipt",
    "resume_sync_failed",
    "update_failed",
    "circuit_breaker_tripped",
    "sidecar_crash",
    "pairing_lost",
    "hold_expired_offline",
    "server_hiccup",
    "engine_error_stopped",
    "offline",
    "posting_closed",
    "handoff_opened_late",
    "lockbox_saved",
    "lockbox_failed",
    "lockbox_returned",
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The hyphenated 8-4-4-4-12 form, in lower case; nullopt for anything else.
std::optional<std::string> canonical_uuid(std::string_view text) {
  // 36 is 32 hex digits plus four hyphens, at offsets 8, 13, 18 and 23. Checking the length first
  // means a short, braced or unhyphenated form never reaches the loop.
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (out[i] != '-') return std::nullopt;
    } else if (!is_hex(out[i])) {
      return std::nullopt;
    } else if (out[i] >= 'A' && out[i] <= 'F') {
      // Folding to lower case gives one UUID one spelling: 'C' is 'A' + 2 and becomes 'a' + 2,
      // which is 'c'.
      out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
  }
  return out;
}

// A failure is recorded in `f` as well as returned as nullopt. The caller must ask f.finish()
// afterwards, or a malformed time would pass for an absent one.
std::optional<SysTime> read_time(const Json& v, std::string_view key, Fields& f) {
  if (!v.is_string()) {
    f.fail(key, "is not a string");
    return std::nullopt;
  }
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) {
    f.fail(key, "is not an RFC 3339 time");
    return std::nullopt;
  }
  return *t;
}

Json opt_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Leaves read, dismissed and resolved_at at their defaults, so a new notice starts unread and
// unresolved and can match later duplicates.
Notice make_notice(SysTime now, NoticeKind kind, NoticeSeverity severity, std::string title,
                   std::optional<std::string> detail, std::optional<NoticeLink> link,
                   std::optional<std::string> portal_host) {
  Notice n;
  n.id = uuid_v4();
  n.kind = kind;
  n.severity = severity;
  n.title = std::move(title);
  n.detail = std::move(detail);
  n.created_at = now;
  n.link = std::move(link);
  n.portal_host = std::move(portal_host);
  return n;
}

}  // namespace

std::filesystem::path notices_path() {
  return data_dir() / "notices.json";
}

std::string_view notice_kind_name(NoticeKind kind) {
  // at() checks the range: a value cast from outside the 16 kinds throws std::out_of_range instead
  // of reading past the table.
  return kKindNames.at(static_cast<std::size_t>(kind));
}

std::string_view notice_severity_name(NoticeSeverity severity) {
  return severity == NoticeSeverity::needs_you ? "needs_you" : "info";
}

// The inverse of notice_kind_name: the position of the name is the enum value. The match is exact,
// case included, and an unknown name gives nullopt so the caller words the error.
std::optional<NoticeKind> read_notice_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<NoticeKind>(i);
  }
  return std::nullopt;
}

std::optional<NoticeSeverity> read_notice_severity(std::string_view name) {
  if (name == "needs_you") return NoticeSeverity::needs_you;
  if (name == "info") return NoticeSeverity::info;
  return std::nullopt;
}

std::expected<NoticeLink, JsonError> read_notice_link(const Json& value) {
  Fields f(value, "NoticeLink");
  NoticeLink link{f.str("pick_id")};
  if (auto done = f.finish(); !done) return std::unexpected(done.error());
  return link;
}

Json write_notice_id_field(std::string_view id) {
  return Json(std::string(id));
}
Json write_notice_kind_field(NoticeKind kind) {
  return Json(std::string(notice_kind_name(kind)));
}
Json write_notice_severity_field(NoticeSeverity severity) {
  return Json(std::string(notice_severity_name(severity)));
}
// No link is written as null rather than left out; notice_from_json takes either as no link.
Json write_notice_link_field(const std::optional<NoticeLink>& link) {
  if (!link) return Json(nullptr);
  Json j = Json::object();
  j["pick_id"] = link->pick_id;
  return j;
}
Json write_notice_time_field(SysTime t) {
  return Json(format_rfc3339(t, UtcSuffix::Z));
}

// All eleven members are written every time, with unset optionals as null, so the shape of a
// notice does not depend on its content.
Json notice_to_json(const Notice& n) {
  Json j = Json::object();
  j["id"] = write_notice_id_field(n.id);
  j["kind"] = write_notice_kind_field(n.kind);
  j["severity"] = write_notice_severity_field(n.severity);
  j["title"] = n.title;
  j["detail"] = opt_json(n.detail);
  j["created_at"] = write_notice_time_field(n.created_at);
  j["read"] = n.read;
  j["dismissed"] = n.dismissed;
  j["link"] = write_notice_link_field(n.link);
  j["resolved_at"] = n.resolved_at ? write_notice_time_field(*n.resolved_at) : Json(nullptr);
  j["portal_host"] = opt_json(n.portal_host);
  return j;
}

std::expected<Notice, JsonError> notice_from_json(const Json& value) {
  Fields f(value, "Notice");
  Notice n;
  const std::string id = f.str("id");
  const std::string kind = f.str("kind");
  const std::string severity = f.str("severity");
  n.title = f.str("title");
  n.detail = f.opt_str("detail");
  const Json& created = f.any("created_at");
  n.read = f.boolean("read");
  n.dismissed = f.boolean("dismissed");
  const Json* link = f.opt_any("link");
  const Json* resolved = f.opt_any("resolved_at");
  n.portal_host = f.opt_str("portal_host");
  // Checking happens in two stages. This finish() settles the members' presence and types, so the
  // conversions below work on real values; what they reject is recorded in `f` and picked up by
  // the second finish().
  if (auto done = f.finish(); !done) return std::unexpected(done.error());

  if (auto canonical = canonical_uuid(id)) {
    n.id = std::move(*canonical);
  } else {
    f.fail("id", "is not a UUID");
  }
  if (auto k = read_notice_kind(kind)) {
    n.kind = *k;
  } else {
    f.fail("kind", "is not a notice kind");
  }
  if (auto s = read_notice_severity(severity)) {
    n.severity = *s;
  } else {
    f.fail("severity", "is not a notice severity");
  }
  if (auto t = read_time(created, "created_at", f)) n.created_at = *t;
  if (link != nullptr && !link->is_null()) {
    if (auto l = read_notice_link(*link)) {
      n.link = std::move(*l);
    } else {
      // The reader's own error is replaced by one that names the member of the notice.
      f.fail("link", "is not a notice link");
    }
  }
  // A bad time leaves resolved_at empty, which alone would read as unresolved; the failure
  // recorded in `f` makes the next line reject the notice instead.
  if (resolved != nullptr && !resolved->is_null()) n.resolved_at = read_time(*resolved, "resolved_at", f);
  if (auto done = f.finish(); !done) return std::unexpected(done.error());
  return n;
}

// Items keep their order in the file, so index 0 is still the newest after a reload. An empty
// array is a valid, empty list.
std::expected<NoticeList, JsonError> parse_notices(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return std::unexpected(JsonError{"notices: expected an array"});
  NoticeList list;
  for (const Json& item : *doc) {
    auto n = notice_from_json(item);
    if (!n) return std::unexpected(n.error());  // one bad notice makes the whole file unreadable
    list.push_back(std::move(*n));
  }
  return list;
}

Json notices_to_json(const NoticeList& list) {
  Json j = Json::array();
  for (const Notice& n : list) j.push_back(notice_to_json(n));
  return j;
}

NoticeList load_notices() {
  // Read at start: a file that cannot be used is said once and moved aside before the list is saved over it.
  auto text = read_or_set_aside(notices_path(), kConfigLogTarget, "a notice list",
                                [](std::string_view t) { return parse_notices(t).has_value(); });
  if (!text) return {};
  // The check passed above kept only a yes or no, so the text is parsed again to get the list
  // itself.
  auto list = parse_notices(*text);
  if (!list) return {};
  return std::move(*list);
}

bool raise_notice(NoticeList& list, SysTime now, NoticeKind kind, NoticeSeverity severity, std::string title,
                  std::optional<std::string> detail, std::optional<NoticeLink> link,
                  std::optional<std::string> portal_host) {
  // The search runs from the front, so the first match is the newest. Two unset hosts compare
  // equal, so notices without a host are duplicates of each other; a resolved notice never blocks
  // a new one.
  auto match = std::find_if(list.begin(), list.end(), [&](const Notice& n) {
    return n.kind == kind && n.portal_host == portal_host && !n.resolved_at;
  });
  // Younger than the window (in whole seconds, a future creation time included) is a duplicate. Compared
  // without subtracting the two times, so a far-off time read from the file cannot overflow.
  if (match != list.end() && match->created_at > now - kNoticeDuplicateWindow) return false;
  list.push_front(make_notice(now, kind, severity, std::move(title), std::move(detail), std::move(link),
                              std::move(portal_host)));
  // A failed write is only logged in there, so true means the notice is in the list, not that it
  // reached the disk.
  persist_notices(list, now);
  return true;
}

// A notice added here still counts as the newest match when raise_notice is next called for the
// same kind and host.
void raise_notice_always(NoticeList& list, SysTime now, NoticeKind kind, NoticeSeverity severity,
                         std::string title, std::optional<std::string> detail, std::optional<NoticeLink> link,
                         std::optional<std::string> portal_host) {
  list.push_front(make_notice(now, kind, severity, std::move(title), std::move(detail), std::move(link),
                              std::move(portal_host)));
  persist_notices(list, now);
}

void prune_notices(NoticeList& list, SysTime now) {
  const SysTime cutoff = now - kNoticeMaxAge;
  // The comparison is strict, so a notice exactly 30 days old stays. Erasing comes before the size
  // limit, so dismissed and expired notices do not use up places among the 200.
  std::erase_if(list, [&](const Notice& n) { return n.dismissed || n.created_at < cutoff; });
  // Cuts from the back, where the oldest are: with 201 left, the entry at index 200 goes. This
  // relies on notices being added only at the front.
  if (list.size() > kMaxNotices) list.resize(kMaxNotices);
}

void persist_notices(NoticeList& list, SysTime now) {
  // Pruning before the write keeps the file and the list in memory the same.
  prune_notices(list, now);
  // The same test as at loading: a text is usable only if every notice in it parses.
  const auto readable = [](std::string_view text) { return parse_notices(text).has_value(); };
  if (auto written = write_json_file(notices_path(), notices_to_json(list), -1, readable); !written) {
    log::warn(kConfigLogTarget, "could not persist the notice list: {}", written.error().message);
  }
}

}  // namespace sorvin
