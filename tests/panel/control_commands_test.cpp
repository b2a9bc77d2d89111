// The settings and control commands: the pace stops, the height clamp, the metrics numbers, the address
// allow-list, and what each settings command saves, pushes and tells the backend.
#include "panel/control_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "command_fixture.hpp"
#include "config/config.hpp"
#include "panel/panel_push.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kQueueStatePath = "/functions/v1/worker-queue/state";

class ControlCommandsTest : public test::PanelCommandTest {};

TEST(PaceStops, NearestStopWithTiesToTheLowerOne) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 6},   {6, 6},   {9, 6},   {10, 12},          {12, 12},          {16, 12},
      {17, 20}, {20, 20}, {21, 20}, {4000000000u, 20}, {4294967295u, 20},
  };
  for (const auto& [asked, stop] : cases) EXPECT_EQ(nearest_pace_stop(asked), stop) << asked;
}

TEST(MetricsNumbers, ShortestRoundTripWithoutExponent) {
  const std::pair<double, std::string_view> cases[] = {
      {360, "360"},        {655, "655"},
      {1.25, "1.25"},      {0.1, "0.1"},
      {-0.0, "-0"},        {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {2.0 / 3.0, "0.6666666666666666"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(shortest_number_text(value), text);
    EXPECT_EQ(std::stod(shortest_number_text(value)), value);
  }
}

TEST(OpenExternal, AllowListIsExactAtTheRoot) {
  const std::string root(kAccountWebRoot);
  const std::string host = root.substr(std::string_view("https://").size());
  const std::string www = "https://www." + host;
  const std::string chrome(kChromeDownloadUrl);
  const std::pair<std::string, bool> cases[] = {
      {root, true},
      {root + "/", true},
      {root + "/app/settings#worker", true},
      {root + "?x=1", true},
      {root + "#top", true},
      {www + "/pricing", true},
      {chrome, true},
      {"https://bluefinch.wd5.myworkdayjobs.com", true},
      {"https://bluefinch.wd5.myworkdayjobs.com/", true},
      // Refused.
      {"http://" + host + "/app", false},
      {"https://" + std::string(1, static_cast<char>(std::toupper(host[0]))) + host.substr(1), false},
      {root + ".evil.example/", false},
      {root + "@evil.example/", false},
      {root + ":8443/", false},
      {root + "./", false},
      {root + "%2F@evil.example", false},
      {root + "\\@evil.example", false},
      {"https://evil.example/" + root, false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {chrome + "?", false},
      {chrome + "x", false},
      {" " + root, false},
      {"", false},
      {"https://Bluefinch.wd5.myworkdayjobs.com", false},
      {"https://bluefinch.wd5.myworkdayjobs.com/jobs/1", false},
      {"https://bluefinch.wd5.myworkdayjobs.com.", false},
      {"https://user@bluefinch.wd5.myworkdayjobs.com", false},
      {"https://example.com", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(external_url_allowed(url), allowed) << url;
}

TEST_F(ControlCommandsTest, OpenExternalOpensOnlyAllowedAddressesAndPassesTheOpenersError) {
  const std::string allowed = std::string(kAccountWebRoot) + "/app/settings#worker";
  EXPECT_EQ(open_external_url(opener_.get(), "http://evil.example"),
            std::unexpected(std::string("refused: not a Sorvin URL")));
  EXPECT_THAT(opener_->opened, IsEmpty());
  EXPECT_TRUE(open_external_url(opener_.get(), allowed));
  opener_->failure = "no handler for https";
  EXPECT_EQ(open_external_url(opener_.get(), allowed), std::unexpected(std::string("no handler for https")));
  EXPECT_THAT(opener_->opened, ElementsAre(allowed, allowed));
  EXPECT_FALSE(open_external_url(nullptr, allowed));
}

TEST_F(ControlCommandsTest, PanelHeightIsClampedKeptAndApplied) {
  auto app = make_app();
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 200}, {200, 200}, {201, 201}, {639, 639}, {640, 640}, {5000, 640},
  };
  for (const auto& [asked, kept] : cases) {
    shell_.clear_calls();
    EXPECT_EQ(set_panel_height(*app, asked), (PanelFit{kept, 640}));
    EXPECT_EQ(app->panel_height.load(), kept);
    EXPECT_THAT(shell_.calls_starting_with("main.set_size"),
                ElementsAre("main.set_size(360x" + std::to_string(kept) + ")"));
  }
  // A screen shorter than the page: the window and the page's room are cut to it; the page's height is kept
  // for a larger screen.
  const shell::PhysicalRect small{0, 0, 1024, 600};
  shell_.set_current_monitor("main", shell::Monitor{"small", small, small, 1.0});
  shell_.clear_calls();
  EXPECT_EQ(set_panel_height(*app, 640), (PanelFit{584, 584}));
  EXPECT_EQ(set_panel_height(*app, 300), (PanelFit{300, 584}));
  EXPECT_THAT(shell_.calls_starting_with("main.set_size"),
              ElementsAre("main.set_size(360x584)", "main.set_size(360x300)"));
  EXPECT_EQ(app->panel_height.load(), 300u);
  // Without the window the height is still kept; nothing is pushed either way.
  shell_.remove_window("main");
  set_panel_height(*app, 300);
  EXPECT_EQ(app->panel_height.load(), 300u);
  hide_panel(*app);
  EXPECT_EQ(app->state_pushes.load(), 0u);
}

TEST_F(ControlCommandsTest, MetricsAreOneInfoLine) {
  test::LogCapture logs;
  report_panel_metrics(360, 655, 1.25);
  EXPECT_THAT(logs.messages_at(log::Level::Info, kLogRoot),
              ElementsAre("panel_metrics: innerWidth=360 innerHeight=655 devicePixelRatio=1.25"));
}

TEST_F(ControlCommandsTest, PaceAndDismissalsAreSavedAndPushed) {
  auto app = make_app();
  set_pace(*app, 9);
  EXPECT_EQ(load_config().pace_per_hour, 6u);
  EXPECT_TRUE(load_config().pace_chosen_here);
  set_pace(*app, 17);
  dismiss_onboarding(*app);
  dismiss_google_signin_nudge(*app);
  const Config saved = load_config();
  EXPECT_EQ(saved.pace_per_hour, 20u);
  EXPECT_TRUE(saved.onboarding_seen);
  EXPECT_TRUE(saved.google_signin_nudge_seen);
  EXPECT_EQ(app->state_pushes.load(), 4u);
}

// The switch shows what is applied: off until the system said yes to keeping awake, on from then, off once it
// refused; the setting kept throughout.
TEST_F(ControlCommandsTest, KeepAwakeShowsOnOnlyOnceTheSystemSaidYes) {
  auto app = make_app();
  set_keep_awake(*app, true);
  auto shown = get_state(*app);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["settings"]["keep_awake"], false) << "nothing asked of the system yet";
  app->awake->set_busy(true);
  ASSERT_TRUE(power_->wait_begun(1));
  shown = get_state(*app);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["settings"]["keep_awake"], true);
  app->awake->set_busy(false);
  shown = get_state(*app);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["settings"]["keep_awake"], true)
      << "the system said yes: it will again when there is work";
  set_keep_awake(*app, false);
  shown = get_state(*app);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["settings"]["keep_awake"], false);
  set_keep_awake(*app, true);
  power_->set_unavailable();
  shown = get_state(*app);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["settings"]["keep_awake"], false);
  EXPECT_TRUE(load_config().keep_awake);
}

TEST_F(ControlCommandsTest, KeepAwakeIsSavedThenApplied) {
  auto app = make_app();
  app->awake->set_busy(true);
  set_keep_awake(*app, false);
  EXPECT_FALSE(load_config().keep_awake);
  EXPECT_FALSE(app->awake->running());
  set_keep_awake(*app, true);
  EXPECT_TRUE(load_config().keep_awake);
  EXPECT_TRUE(app->awake->running());
  EXPECT_EQ(app->state_pushes.load(), 2u);
  app->awake->set_busy(false);
}

TEST_F(ControlCommandsTest, PauseTellsTheBackendOnlyWhenPairedAndHoldsLocallyWhenItFails) {
  {
    auto app = make_app(/*paired=*/false);
    set_paused(*app, true);
    EXPECT_TRUE(app->state->lock()->paused);
    EXPECT_EQ(app->state_pushes.load(), 1u);
    EXPECT_EQ(fake_->count("POST", kQueueStatePath), 0u);
  }
  auto app = make_app();
  fake_->script("POST", kQueueStatePath, fake::Reply::json({{"ok", true}}), 1);
  set_paused(*app, true);
  ASSERT_EQ(fake_->count("POST", kQueueStatePath), 1u);
  EXPECT_EQ(fake_->requests_to("POST", kQueueStatePath).front().json()["action"], "pause");

  test::LogCapture logs;
  fake_->script("POST", kQueueStatePath, fake::Reply::close_connection(), -1);
  set_paused(*app, false);
  EXPECT_FALSE(app->state->lock()->paused);
  EXPECT_THAT(logs.messages_at(log::Level::Warn, kLogRoot), Contains("could not sync pause: E_UNREACHABLE"));
}

TEST_F(ControlCommandsTest, RetryClearsTheErrorAndTabsPushOnlyForNeedsYou) {
  auto app = make_app(/*paired=*/false);
  app->state->lock()->error_code = "E_UNREACHABLE";
  retry_now(*app);
  {
    auto state = app->state->lock();
    EXPECT_TRUE(state->retry_requested);
    EXPECT_EQ(state->error_code, std::nullopt);
  }
  EXPECT_EQ(app->state_pushes.load(), 1u);

  for (PanelTab tab : {PanelTab::today, PanelTab::skipped, PanelTab::queue}) {
    set_tab(*app, tab);
    EXPECT_EQ(app->state->lock()->active_tab, tab);
  }
  EXPECT_EQ(app->state_pushes.load(), 1u);
  set_tab(*app, PanelTab::needs_you);  // the refresh does nothing unpaired; the push still follows
  EXPECT_EQ(app->state->lock()->active_tab, PanelTab::needs_you);
  EXPECT_EQ(app->state_pushes.load(), 2u);
}

}  // namespace
}  // namespace sorvin
