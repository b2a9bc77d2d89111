/*
 * Turns stored notices into JSON rows for the panel and applies the person's changes to them. The
 * commands that take an id go through one lookup and answer kNotFound when it finds nothing.
 * Marking and dismissing push the state after the lock's scope closes, and push even when the id
 * was not found.
 */
#include "panel/notice_commands.hpp"

#include <algorithm>
#include <vector>

#include "panel/crash_commands.hpp"
#include "panel/relative_time.hpp"
#include "state/app.hpp"

namespace sorvin {
namespace {

Json notice_view(const Notice& notice, SysTime now) {
  Json row = Json::object();
  row["id"] = notice.id;
  row["kind"] = write_notice_kind_field(notice.kind);
  row["severity"] = write_notice_severity_field(notice.severity);
  row["title"] = notice.title;
  row["detail"] = notice.detail ? Json(*notice.detail) : Json(nullptr);
  row["ago"] = relative_time_text(now, notice.created_at);
  row["read"] = notice.read;
  row["link"] = write_notice_link_field(notice.link);
  row["resolved"] = notice.resolved_at.has_value();
  row["portal_host"] = notice.portal_host ? Json(*notice.portal_host) : Json(nullptr);
  return row;
}

// The pointer aims into the list itself, so it may be used only while the state lock is held and
// before the list changes.
Notice* find_notice(NoticeList& list, std::string_view id, bool dismissed_too) {
  for (Notice& notice : list) {
    if (notice.id == id && (dismissed_too || !notice.dismissed)) return &notice;
  }
  return nullptr;
}

}  // namespace

Json notices_list(App& app) {
  std::vector<const Notice*> shown;
  Json rows = Json::array();
  // Held until the return, because `shown` points into the locked list.
  auto state = app.state->lock();
  const SysTime now = server_now(*state, app.clock);
  for (const Notice& notice : state->notices) {
    if (!notice.dismissed) shown.push_back(&notice);
  }
  // Only two groups are compared, so the stable sort keeps stored order inside each: stored A
  // (other), B (needs you), C (other), D (needs you) comes out as B, D, A, C.
  std::stable_sort(shown.begin(), shown.end(), [](const Notice* a, const Notice* b) {
    return a->severity == NoticeSeverity::needs_you && b->severity != NoticeSeverity::needs_you;
  });
  for (const Notice* notice : shown) rows.push_back(notice_view(*notice, now));
  return rows;
}

std::expected<void, std::string> notices_mark_read(App& app, std::string_view id, bool read) {
  bool found = false;
  {
    auto state = app.state->lock();
    if (Notice* notice = find_notice(state->notices, id, false)) {
      notice->read = read;
      persist_notices(state->notices, app.clock.utc_now());
      found = true;
    }
  }
  push_state(app);
  if (!found) return std::unexpected(std::string(kNotFound));
  return {};
}

void notices_mark_all_read(App& app) {
  {
    auto state = app.state->lock();
    for (Notice& notice : state->notices) notice.read = true;
    persist_notices(state->notices, app.clock.utc_now());
  }
  push_state(app);
}

std::expected<void, std::string> notices_dismiss(App& app, std::string_view id) {
  bool found = false;
  {
    auto state = app.state->lock();
    // An already dismissed notice still matches here, so dismissing it again while it is in the
    // list succeeds.
    if (Notice* notice = find_notice(state->notices, id, true)) {
      notice->dismissed = true;
      persist_notices(state->notices, app.clock.utc_now());  // drops it from the list and the file
      found = true;
    }
  }
  push_state(app);
  if (!found) return std::unexpected(std::string(kNotFound));
  return {};
}

std::expected<void, std::string> notices_send_report(App& app, std::string_view id) {
  {
    auto state = app.state->lock();
    const Notice* notice = find_notice(state->notices, id, false);
    // A notice of another kind gets the same answer as an unknown id.
    if (notice == nullptr || notice->kind != NoticeKind::sidecar_crash) {
      return std::unexpected(std::string(kNotFound));
    }
  }
  // The same report as the crash card's: whatever marker is recorded now.
  if (auto sent = send_last_crash_report(app); !sent) return sent;
  auto state = app.state->lock();
  // Looked up again because the lock was released during the request and the notice may be gone;
  // the report still counts as sent. A failed send returned earlier, leaving the notice unread.
  if (Notice* notice = find_notice(state->notices, id, false)) {
    notice->read = true;
    persist_notices(state->notices, app.clock.utc_now());
  }
  return {};
}

}  // namespace sorvin
