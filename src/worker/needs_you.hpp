// The needs-you rows the panel shows (kept from the last fetch), the refresher that keeps them fresh while
// the panel window shows, and the request that sends the picks parked for a missing resume back to the
// queue once a resume file is on this computer.
//
// Each function takes the state lock only briefly (to copy the client, store rows, collect candidates),
// never across a request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/clock.hpp"
#include "common/threads.hpp"

namespace sorvin {

class App;

// One fetch of the rows; then `requeue_resume_parks`. Nothing without a device token.
void refresh_needs_you(App& app, std::stop_token stop = {});

// Asks the backend to queue the resume parks again when the kit folder holds a file and the rows name a
// resume park not asked for yet; the asked picks are remembered on success only. Then the rows are fetched
// once more.
void requeue_resume_parks(App& app, std::stop_token stop = {});

// Whether the panel window shows; start-up hands the refresher the shell's answer, so no loop sees the
// window.
using PanelVisibility = std::function<bool()>;

// The refresher's memory between ticks. While the panel shows, a tick refreshes when the panel has just
// become visible or the refresh interval has passed since the last refresh started; hiding the panel forgets
// the last refresh. After a refresh made because the panel appeared, existing rows switch to their tab.
class NeedsYouRefresher {
 public:
  NeedsYouRefresher(App& app, PanelVisibility visible) : app_(app), visible_(std::move(visible)) {}
  // One tick (the wait before it is the caller's).
  void tick(std::stop_token stop = {});
  // When the next refresh of a shown panel comes due: a tick before it would do nothing.
  SteadyTime next_due() const;

 private:
  App& app_;
  PanelVisibility visible_;
  bool was_visible_ = false;
  std::optional<SteadyTime> last_refresh_;
};

// The long-running task: while the panel shows, a tick when the next refresh comes due (a hide wakes it
// earlier); while it is hidden (or the worker is unpaired) no tick at all, until `shown_or_hidden` is
// signalled (or a pairing), and the tick after a show comes at once. Never ends but through `stop`.
void needs_you_refresher(App& app, PanelVisibility visible, std::shared_ptr<WakeSignal> shown_or_hidden,
                         std::stop_token stop);

}  // namespace sorvin
