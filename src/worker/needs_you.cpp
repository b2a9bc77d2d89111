#include "worker/needs_you.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/needs_you.hpp"
#include "api/resumes.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/device_token.hpp"
#include "worker/kit_folder.hpp"
#include "worker/loop_runner.hpp"
#include "worker/park.hpp"
#include "worker/reachability.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kResumeMissing = "resume_missing";

// Adds a row for each pick whose park the backend has not taken yet (kept to be sent again) and that no row
// names: the pick waits for the person all the same.
void add_kept_park_rows(std::vector<NeedsYouRow>& rows, std::vector<NeedsYouRow> kept) {
  for (NeedsYouRow& row : kept) {
    const bool listed =
        std::any_of(rows.begin(), rows.end(), [&](const NeedsYouRow& r) { return r.pick_id == row.pick_id; });
    if (!listed) rows.push_back(std::move(row));
  }
}

// Fetches the rows and stores the outcome.
void fetch_and_store(App& app, const BackendClient& client, std::stop_token stop) {
  auto rows = fetch_needs_you(client);
  std::vector<NeedsYouRow> kept = kept_park_rows();  // the file is read before the lock
  if (!rows) {
    const bool refused = rows.error().device_token_refused();
    if (refused) on_device_token_rejected(app, refused_by::kNeedsYou, stop);
    auto state = app.state->lock();
    if (!refused) add_kept_park_rows(state->needs_you_rows, std::move(kept));
    state->needs_you_offline = true;
    state->needs_you_loading = false;
    if (rows.error().is_unreachable()) mark_unreachable(*state, app.clock);
    return;
  }
  auto state = app.state->lock();
  const bool was_empty = state->needs_you_rows.empty();
  state->needs_you_rows = std::move(*rows);
  add_kept_park_rows(state->needs_you_rows, std::move(kept));
  state->needs_you_offline = false;
  state->needs_you_loading = false;
  if (was_empty && !state->needs_you_rows.empty()) state->active_tab = PanelTab::needs_you;
  mark_reachable(*state, app.clock);
}

}  // namespace

void refresh_needs_you(App& app, std::stop_token stop) {
  std::optional<BackendClient> client;
  {
    auto state = app.state->lock();
    if (!state->paired()) return;
    client.emplace(state->client);
  }
  fetch_and_store(app, *client, stop);
  requeue_resume_parks(app, stop);
}

void requeue_resume_parks(App& app, std::stop_token stop) {
  std::vector<std::string> candidates;
  std::optional<BackendClient> client;
  // The folder is listed before the lock: the refresher runs this on every refresh.
  if (!kit_folder_has_file()) return;
  {
    auto state = app.state->lock();
    for (const NeedsYouRow& row : state->needs_you_rows) {
      if (row.park_reason == kResumeMissing && !state->resume_requeue_asked.contains(row.pick_id)) {
        candidates.push_back(row.pick_id);
      }
    }
    client.emplace(state->client);
  }
  if (candidates.empty()) return;
  auto requeued = post_requeue_resume_parks(*client);
  if (!requeued) {
    log::warn(kWorkerLogTarget, "requeue_resume_parks failed: {}", requeued.error().code());
    return;
  }
  {
    auto state = app.state->lock();
    for (std::string& pick : candidates) state->resume_requeue_asked.insert(std::move(pick));
  }
  log::info(kWorkerLogTarget, "requeued {} resume parks", requeued->size());
  fetch_and_store(app, *client, stop);
}

void NeedsYouRefresher::tick(std::stop_token stop) {
  if (!visible_()) {
    was_visible_ = false;
    last_refresh_.reset();
    return;
  }
  const bool became_visible = !was_visible_;
  was_visible_ = true;
  const SteadyTime now = app_.clock.steady_now();
  const bool due = !last_refresh_ || now - *last_refresh_ >= app_.timings.needs_you_refresh_every;
  if (!due && !became_visible) return;
  last_refresh_ = now;
  refresh_needs_you(app_, stop);
  if (became_visible) {
    auto state = app_.state->lock();
    if (!state->needs_you_rows.empty()) state->active_tab = PanelTab::needs_you;
  }
}

SteadyTime NeedsYouRefresher::next_due() const {
  if (!last_refresh_) return app_.clock.steady_now();
  return *last_refresh_ + app_.timings.needs_you_refresh_every;
}

void needs_you_refresher(App& app, PanelVisibility visible, std::shared_ptr<WakeSignal> shown_or_hidden,
                         std::stop_token stop) {
  NeedsYouRefresher refresher(app, visible);
  // Unpaired there are no rows to fetch: the refresher sleeps until a pairing.
  const IdleTest unpaired = [](const AppState& s) -> std::optional<SteadyTime> {
    if (s.paired()) return std::nullopt;
    return kNoDeadline;
  };
  const auto wait = [&](std::stop_token s) {
    if (!sleep_while_idle(*app.state, app.clock, unpaired, s)) return false;
    if (!visible()) {
      // Hidden: nothing to keep fresh until the panel shows. A show between the look and the wait has left
      // its signal, so it is not missed; the tick after the wake-up refreshes at once.
      shown_or_hidden->wait_until(app.clock, kNoDeadline, s);
    } else {
      // Shown: asleep until the next refresh is due, as the ticks between would do nothing; a hide ends the
      // wait, so the tick forgets the last refresh at once.
      shown_or_hidden->wait_until(app.clock, refresher.next_due(), s);
    }
    return !s.stop_requested();
  };
  run_loop(*app.state,
           LoopPlan{.wait = wait, .pass = [&refresher](std::stop_token s) { refresher.tick(std::move(s)); }},
           std::move(stop));
}

}  // namespace sorvin
