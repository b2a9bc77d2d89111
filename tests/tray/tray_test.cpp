#include "tray/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "api/client.hpp"
#include "api/http.hpp"
#include "config/config.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "support/fake_credential_store.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"
#include "support/recording_spawner.hpp"

namespace sorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Tray : public ::testing::Test {
 protected:
  Tray() {
    AppState state(default_config(), BackendClient("http://127.0.0.1:9", std::nullopt, http),
                   real_clock().steady_now());
    auto pool = make_shared_pool(build_sidecar_pool("", "", "", 2, state.free_slot), nullptr);
    app = std::make_unique<App>(
        std::move(state), std::move(pool),
        std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>()),
        AppServices{Keychain(std::make_shared<test::FakeCredentialStore>()), &spawner, &real_clock(),
                    Timings{}});
    context = TrayContext{app.get(), &shell, &spawner, [this] { ++quits; }};
  }

  std::shared_ptr<const HttpClient> http = std::make_shared<const HttpClient>(Timings{});
  std::unique_ptr<App> app;
  test::RecordingShell shell;
  test::RecordingSpawner spawner;
  std::atomic<int> quits{0};
  TrayContext context;
};

TEST_F(Tray, FiveItemsInOrderAndAnIconWhoseMenuOpensOnTheRightButtonOnly) {
  auto item = build_tray(context);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)->id(), "add_resume");
  EXPECT_THAT(
      shell.calls(),
      ElementsAre("build_menu_item(pause, Pause, enabled)", "build_menu_item(resume, Resume, enabled)",
                  "build_menu_item(web, Open web app, enabled)",
                  "build_menu_item(add_resume, Add resume\u2026, enabled)",
                  "build_menu_item(quit, Quit Sorvin Worker, enabled)",
                  "build_menu(pause, resume, web, add_resume, quit)", "build_tray(sorvin)"));
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Sorvin worker");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon.rgba, render_tray_icon(TrayIconState::on, 0).rgba);
}

TEST_F(Tray, ABuildFailureIsReturned) {
  shell.fail("build_menu", "no menus here");
  auto item = build_tray(context);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message, "no menus here");
  EXPECT_FALSE(shell.tray());
}

TEST_F(Tray, MenuItemsRunAsTasks) {
  ASSERT_TRUE(build_tray(context));
  shell.choose_menu_item("quit");
  EXPECT_THAT(spawner.names(), ElementsAre("tray-menu"));
  EXPECT_EQ(quits.load(), 0) << "the handler returns at once";
  spawner.take("tray-menu")();
  EXPECT_EQ(quits.load(), 1);

  // Not paired: pause and resume change the local flag and push the state, and call no backend.
  tray_menu_action(context, "pause");
  EXPECT_TRUE(app->state->lock()->paused);
  tray_menu_action(context, "resume");
  EXPECT_FALSE(app->state->lock()->paused);
  EXPECT_EQ(app->state_pushes.load(), 2u);

  tray_menu_action(context, "something-else");
  EXPECT_EQ(app->state_pushes.load(), 2u);
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(Tray, ALeftReleaseTogglesThePanel) {
  using shell::ButtonState;
  using shell::MouseButton;
  ASSERT_TRUE(build_tray(context));
  shell.clear_calls();
  shell.click_tray({MouseButton::Left, ButtonState::Down});
  shell.click_tray({MouseButton::Right, ButtonState::Up});
  EXPECT_THAT(shell.calls(), IsEmpty());

  shell.click_tray({MouseButton::Left, ButtonState::Up});
  auto calls = shell.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "main.is_visible");
  EXPECT_EQ(calls[1], "main.show");
  EXPECT_EQ(calls.back(), "main.set_focus");

  shell.clear_calls();
  shell.click_tray({MouseButton::Left, ButtonState::Up});
  EXPECT_THAT(shell.calls(), ElementsAre("main.is_visible", "main.hide"));
}

TEST(TrayIcon, PictureRules) {
  for (auto state :
       {TrayIconState::on, TrayIconState::applying, TrayIconState::paused, TrayIconState::problem}) {
    auto image = render_tray_icon(state, 0);
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 32u);
    ASSERT_EQ(image.rgba.size(), 4096u);
    for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) {
      EXPECT_EQ(image.rgba[corner * 4 + 3], 0) << static_cast<int>(state) << " corner " << corner;
    }
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      ASSERT_TRUE(image.rgba[i] == 240 || image.rgba[i] == 26);
      ASSERT_EQ(image.rgba[i], image.rgba[i + 1]);
      ASSERT_EQ(image.rgba[i], image.rgba[i + 2]);
    }
  }
  // Only applying turns, twelve frames a turn.
  EXPECT_EQ(render_tray_icon(TrayIconState::applying, 12).rgba,
            render_tray_icon(TrayIconState::applying, 0).rgba);
  EXPECT_EQ(render_tray_icon(TrayIconState::applying, 13).rgba,
            render_tray_icon(TrayIconState::applying, 1).rgba);
  EXPECT_NE(render_tray_icon(TrayIconState::applying, 1).rgba,
            render_tray_icon(TrayIconState::applying, 0).rgba);
  EXPECT_EQ(render_tray_icon(TrayIconState::on, 5).rgba, render_tray_icon(TrayIconState::on, 0).rgba);
  // The face's eyes are dark on the light disc.
  auto face = render_tray_icon(TrayIconState::on, 0);
  const std::size_t left_eye = (14u * 32u + 11u) * 4u;  // pixel (11, 14), inside the left eye
  EXPECT_EQ(face.rgba[left_eye], 26);
  EXPECT_GT(face.rgba[left_eye + 3], 200);
  const std::size_t cheek = (22u * 32u + 16u) * 4u;
  EXPECT_EQ(face.rgba[cheek], 240);
  EXPECT_EQ(face.rgba[cheek + 3], 255);
}

}  // namespace
}  // namespace sorvin
