#include "tray/tray.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/queue_state.hpp"
#include "logging/log.hpp"
#include "panel/commands.hpp"
#include "panel/control_commands.hpp"
#include "panel/panel_placement.hpp"
#include "state/app.hpp"
#include "state/state_changes.hpp"

namespace sorvin {
namespace {

constexpr std::uint32_t kGrid = kTrayIconPixels;
constexpr std::array<float, 4> kSampleOffsets = {0.125f, 0.375f, 0.625f, 0.875f};
constexpr float kTwoPi = 6.2831855f;
constexpr std::uint8_t kLight = 240;
constexpr std::uint8_t kDark = 26;

// How much of each pixel the shapes drawn so far cover (0..1), row-major from the top.
class CoverageGrid {
 public:
  float at(std::uint32_t column, std::uint32_t row) const { return cells_[row * kGrid + column]; }

  template <class Inside>
  void add(const Inside& inside) {
    for (std::uint32_t row = 0; row < kGrid; ++row) {
      for (std::uint32_t column = 0; column < kGrid; ++column) {
        int hits = 0;
        for (float oy : kSampleOffsets) {
          for (float ox : kSampleOffsets) {
            if (inside(static_cast<float>(column) + ox, static_cast<float>(row) + oy)) ++hits;
          }
        }
        float& cell = cells_[row * kGrid + column];
        cell = std::max(cell, std::min(1.0f, static_cast<float>(hits) * 0.0625f));
      }
    }
  }

  void stroke_arc(float cx, float cy, float radius, float half_width, float start, float sweep) {
    add([=](float x, float y) {
      const float dx = x - cx;
      const float dy = y - cy;
      if (std::fabs(std::sqrt(dx * dx + dy * dy) - radius) > half_width) return false;
      float a = std::fmod(std::atan2(dy, dx) - start, kTwoPi);
      if (a < 0) a += kTwoPi;
      return a <= sweep;
    });
  }

  void fill_rect(float x0, float x1, float y0, float y1) {
    add([=](float x, float y) { return x0 <= x && x <= x1 && y0 <= y && y <= y1; });
  }

  // Each cell: the largest value of `source` in the 5 by 5 block centred on it (a two-pixel dilation).
  static CoverageGrid halo_of(const CoverageGrid& source) {
    CoverageGrid out;
    for (std::uint32_t row = 0; row < kGrid; ++row) {
      for (std::uint32_t column = 0; column < kGrid; ++column) {
        float best = 0;
        for (int dr = -2; dr <= 2; ++dr) {
          for (int dc = -2; dc <= 2; ++dc) {
            const int r = static_cast<int>(row) + dr;
            const int c = static_cast<int>(column) + dc;
            if (r < 0 || c < 0 || r >= static_cast<int>(kGrid) || c >= static_cast<int>(kGrid)) continue;
            best = std::max(best, source.at(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r)));
          }
        }
        out.cells_[row * kGrid + column] = best;
      }
    }
    return out;
  }

 private:
  std::array<float, kGrid * kGrid> cells_{};
};

std::uint8_t alpha_of(float value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

constexpr float kRadius = 11.636364f;
constexpr float kRingHalfWidth = 1.309091f;

}  // namespace

shell::RgbaImage render_tray_icon(TrayIconState state, std::uint32_t frame) {
  CoverageGrid main;
  CoverageGrid eyes;
  switch (state) {
    case TrayIconState::on:
      main.add([](float x, float y) { return (x - 16) * (x - 16) + (y - 16) * (y - 16) <= 135.40497f; });
      for (float cx : {11.927273f, 20.072727f}) {
        eyes.add([cx](float x, float y) {
          const float ex = (x - cx) / 1.8909091f;
          const float ey = (y - 13.818182f) / 2.327273f;
          return ex * ex + ey * ey <= 1.0f;
        });
      }
      break;
    case TrayIconState::applying:
      main.stroke_arc(16, 16, kRadius, kRingHalfWidth,
                      static_cast<float>(frame % 12) / 12.0f * kTwoPi - 1.5707964f, 4.712389f);
      break;
    case TrayIconState::paused:
      main.fill_rect(8.727273f, 13.09091f, 5.818182f, 26.18182f);
      main.fill_rect(18.909092f, 23.272728f, 5.818182f, 26.18182f);
      break;
    case TrayIconState::problem:
      main.stroke_arc(16, 16, kRadius, kRingHalfWidth, 0, kTwoPi);
      main.fill_rect(7.2727275f, 24.727274f, 14.690909f, 17.309092f);
      break;
  }
  const CoverageGrid halo = CoverageGrid::halo_of(main);

  shell::RgbaImage image;
  image.width = kGrid;
  image.height = kGrid;
  image.rgba.reserve(std::size_t{kGrid} * kGrid * 4);
  for (std::uint32_t row = 0; row < kGrid; ++row) {
    for (std::uint32_t column = 0; column < kGrid; ++column) {
      const float c = main.at(column, row);
      const float e = eyes.at(column, row);
      std::uint8_t grey = kDark;
      float value = halo.at(column, row);
      if (state == TrayIconState::on && e > 0.5f && c > 0.02f) {
        value = std::min(c, e);
      } else if (c > 0.02f) {
        grey = kLight;
        value = c;
      }
      image.rgba.insert(image.rgba.end(), {grey, grey, grey, alpha_of(value)});
    }
  }
  return image;
}

shell::ShellResult<BuiltTray> build_tray(const TrayContext& context) {
  static constexpr std::pair<std::string_view, std::string_view> kItems[] = {
      {"pause", "Pause"},
      {"resume", "Resume"},
      {"web", "Open web app"},
      {"add_resume", kAddResumeText},
      {"quit", "Quit Sorvin Worker"},
  };
  std::vector<std::shared_ptr<shell::MenuItem>> items;
  std::shared_ptr<shell::MenuItem> add_resume;
  for (const auto& [id, text] : kItems) {
    auto item = context.shell->build_menu_item(std::string(id), std::string(text), true);
    if (!item) return std::unexpected(item.error());
    if (id == "add_resume") add_resume = *item;
    items.push_back(std::move(*item));
  }
  auto menu = context.shell->build_menu(std::move(items));
  if (!menu) return std::unexpected(menu.error());

  shell::TraySpec spec;
  spec.id = std::string(kTrayIconId);
  spec.icon = render_tray_icon(TrayIconState::on, 0);
  spec.title = std::string(kTrayTitle);
  spec.tooltip = std::string(kTrayTooltipDefault);
  spec.menu = std::move(*menu);
  spec.menu_on_left_click = false;
  spec.on_menu_event = [context](std::string_view id) { on_tray_menu_event(context, id); };
  spec.on_icon_event = [shell = context.shell, app = context.app](const shell::TrayIconEvent& event) {
    // The person's own show or hide stands: the panel's first show, if still held for its page, is dropped.
    const bool toggles = event.button == shell::MouseButton::Left && event.state == shell::ButtonState::Up;
    if (toggles && app != nullptr) app->drop_first_panel_show();
    toggle_panel_on_tray_click(*shell, event);
  };
  auto tray = context.shell->build_tray(std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  return BuiltTray{std::move(*tray), std::move(add_resume)};
}

void on_tray_menu_event(const TrayContext& context, std::string_view item_id) {
  context.spawner->spawn(
      "tray-menu", [context, id = std::string(item_id)](std::stop_token) { tray_menu_action(context, id); });
}

void tray_menu_action(const TrayContext& context, std::string_view item_id) {
  if (item_id == "pause" || item_id == "resume") {
    const bool paused = item_id == "pause";
    context.app->state->lock()->paused = paused;
    BackendClient client = copy_backend_client(*context.app->state);
    // The flag is what counts; the backend learns it again from the next heartbeat if this call fails.
    if (client.device_token() != nullptr) (void)post_queue_state(client, paused ? "pause" : "resume");
    push_state(*context.app);
  } else if (item_id == "quit") {
    if (context.quit) context.quit();
  } else if (item_id == "add_resume") {
    if (auto failure = add_resume_from_dialog(*context.app))
      log::warn(kLogRoot, "add resume failed: {}", *failure);
  } else if (item_id == "web") {
    // A refusal or a failed opener is neither logged nor shown: the person sees no page open, and that is
    // all. The desktop's opener is used on the event-loop thread, as the panel's own open_external is.
    (void)context.shell->post(
        [app = context.app] { (void)open_external_url(app->url_opener().get(), kAccountWebRoot); });
  }
}

void toggle_panel_on_tray_click(shell::Shell& shell, const shell::TrayIconEvent& event) {
  if (event.button != shell::MouseButton::Left || event.state != shell::ButtonState::Up) return;
  auto panel = shell::main_window(shell);
  if (!panel) return;
  if (auto visible = panel->is_visible(); visible && *visible) {
    (void)panel->hide();
    return;
  }
  (void)panel->show();
  keep_panel_on_screen(*panel);
  (void)panel->set_focus();
}

TrayLook tray_look(const AppState& s, std::uint32_t tick) {
  TrayLook look;
  const bool running = s.phase >= kPhaseFilling;
  const bool held = !s.held_picks.empty();
  if (s.paused) {
    look.state = TrayIconState::paused;
  } else if (running || s.handoff_fill) {
    look.state = TrayIconState::applying;
    look.frame = tick % 12;
    look.animated = true;
  } else if (shown_error_code(s)) {
    look.state = TrayIconState::problem;
  } else if (held) {
    look.state = TrayIconState::applying;  // a still arc: frame 0
  }
  look.has_work = s.paired() && !s.paused && (running || held || !s.pick_queue.empty());
  look.breaker = s.resume_missing_streak >= 2;
  look.approval = held;
  return look;
}

std::string_view tray_tooltip(const TrayLook& look) {
  if (look.state == TrayIconState::paused) return "Sorvin worker is paused";
  if (look.state == TrayIconState::problem) return "Sorvin worker hit a problem. Open the panel.";
  if (look.approval) return "Waiting for your approval on your phone";
  if (look.state == TrayIconState::applying) return "Sorvin worker is applying";
  return "Sorvin worker is on";
}

TrayRefresh::TrayRefresh(App& app, shell::Shell& shell, BuiltTray tray)
    : app_(app), shell_(shell), tray_(std::move(tray)) {}

void TrayRefresh::tick() {
  ++tick_;
  TrayLook look;
  {
    StateReadGuard state = app_.state->read();
    look = tray_look(*state, tick_);
  }
  last_look_ = look;
  // After the state lock is released: the two locks are never held together.
  app_.awake->set_busy(look.has_work);

  // Only what changed is set: each set is a trip to the event loop and a signal to the desktop's tray, so a
  // still picture (a held form's arc included) is set once, and a turning arc once a frame. A failed update
  // still counts as set; the next change sets it again.
  if (tray_.icon) {
    const std::pair picture{look.state, look.frame};
    if (picture != last_picture_) {
      (void)tray_.icon->set_icon(render_tray_icon(look.state, look.frame));
      last_picture_ = picture;
    }
    const std::string_view tooltip = tray_tooltip(look);
    if (tooltip != last_tooltip_) {
      (void)tray_.icon->set_tooltip(std::string(tooltip));
      last_tooltip_ = tooltip;
    }
  }
  if (tray_.add_resume && look.breaker != last_breaker_) {
    (void)tray_.add_resume->set_text(std::string(look.breaker ? kAddResumeNeededText : kAddResumeText));
    last_breaker_ = look.breaker;
  }
  // The tick is tested first so a hidden panel's visibility is asked only once a second.
  if (tick_ % kTrayPushEveryTicks == 0 && shell::main_window_visible(shell_)) push_state(app_);
}

std::uint32_t TrayRefresh::pushes_to_skip(std::uint64_t shown_seen, SteadyTime push_tick) const {
  if (!app_.panel_disk_watched.load()) return 0;
  const std::optional<PanelStateSent> sent = app_.last_panel_state_sent();
  if (!sent || sent->shown_generation != shown_seen) return 0;
  if (!sent->still_until) return kSkipEveryPush;
  if (*sent->still_until <= push_tick) return 0;
  // Rounded up to a push; a text that follows the clock is looked at again within this many pushes, so a
  // suspend or a step of the clock, which the steady clock does not see, shows within about a minute.
  const auto period = kTrayPushEveryTicks * app_.timings.tray_tick;
  const auto after = (*sent->still_until - push_tick + period - SteadyTime::duration(1)) / period;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(after, kSkipAtMostWithAClock));
}

bool TrayRefresh::sleep_to_next_tick(std::stop_token stop) {
  std::shared_ptr<StateChanges> changes;
  std::uint64_t seen = 0;
  std::uint64_t shown_seen = 0;
  {
    StateReadGuard state = app_.state->read();
    const TrayLook look = tray_look(*state, tick_);
    if (!look.animated && look == last_look_) {
      changes = state->changes;
      seen = changes->generation();
      shown_seen = changes->shown_generation();
    }
  }
  if (!changes) return app_.clock.sleep_for(app_.timings.tray_tick, stop);
  // Asked after the generation was read: a show or a hide from now on moves it on, so it cannot be missed.
  if (!shell::main_window_visible(shell_)) {
    changes->wait_past(app_.clock, seen, kNoDeadline, stop);
    return app_.clock.sleep_for(app_.timings.tray_tick, stop);
  }
  // Shown and still: the ticks before the next push would draw nothing, so they pass in the same sleep as the
  // push's own and are counted, which keeps the push on every sixth tick with one wake-up. A change or a hide
  // ends the sleep early; the next tick then comes a tick later, as it would have.
  const std::uint32_t between = kTrayPushEveryTicks - 1 - tick_ % kTrayPushEveryTicks;
  const SteadyTime start = app_.clock.steady_now();
  SteadyTime push_tick = start + (between + 1) * app_.timings.tray_tick;
  // When the panel already has what the next pushes would send (nothing written since, nothing on it follows
  // the clock before then), those pushes are slept through too, until a change of the state or the disk, a
  // show or a hide, or a text's own time.
  const std::uint32_t skipped = pushes_to_skip(shown_seen, push_tick);
  bool changed = false;
  if (skipped > 0) {
    push_tick = skipped == kSkipEveryPush
                    ? kNoDeadline
                    : push_tick + skipped * kTrayPushEveryTicks * app_.timings.tray_tick;
    changed = changes->wait_shown_past(app_.clock, shown_seen, push_tick, stop);
  } else {
    changed = changes->wait_past(app_.clock, seen, push_tick, stop);
  }
  if (changed || app_.clock.steady_now() < push_tick) {
    const auto slept = (app_.clock.steady_now() - start) / app_.timings.tray_tick;
    tick_ += static_cast<std::uint32_t>(std::min<std::int64_t>(slept, between));
    return app_.clock.sleep_for(app_.timings.tray_tick, stop);
  }
  tick_ += between + skipped * kTrayPushEveryTicks;
  return !stop.stop_requested();
}

void tray_refresh_task(App& app, shell::Shell& shell, BuiltTray tray, std::stop_token stop,
                       const std::function<void(std::uint32_t tick)>& after_tick) {
  // A show or a hide wakes the sleep below: a shown panel is pushed to every sixth tick.
  shell.watch_visibility([changes = app.state->lock()->changes] { changes->touch(); });
  TrayRefresh refresh(app, shell, std::move(tray));
  if (!app.clock.sleep_for(app.timings.tray_tick, stop)) return;
  for (;;) {
    refresh.tick();
    if (after_tick) after_tick(refresh.ticks());
    if (!refresh.sleep_to_next_tick(stop)) return;
  }
}

}  // namespace sorvin
