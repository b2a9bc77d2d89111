// The recording double is what the start-up, setup and shutdown tests stand on: check that it records, fails
// and injects as its header says.
#include "support/recording_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace sorvin::test {
namespace {

using shell::PhysicalPosition;
using shell::PhysicalSize;
using ::testing::ElementsAre;

TEST(RecordingShell, RecordsWindowOperationsAndFollowsTheScriptedGeometry) {
  RecordingShell s;
  s.set_window_geometry("main", {100, 50}, {360, 640});
  s.set_scale_factor("main", 2.0);
  auto w = shell::main_window(s);
  ASSERT_NE(w, nullptr);
  (void)w->show();
  (void)w->set_position({7, -3});
  (void)w->set_size({360, 200});
  EXPECT_EQ(w->outer_position(), (PhysicalPosition{7, -3}));
  // Sizes are set in logical units and read back in physical ones: 360x200 at scale 2.0 gives
  // 720x400. The position is physical both ways, so the scale leaves (7, -3) alone.
  EXPECT_EQ(w->outer_size(), (PhysicalSize{720, 400}));
  // Reads are recorded like writes, while scripting the geometry and scale and fetching the window
  // leave no entry.
  EXPECT_THAT(s.calls(), ElementsAre("main.show", "main.set_position(7, -3)", "main.set_size(360x200)",
                                     "main.outer_position", "main.outer_size"));
}

TEST(RecordingShell, AnInjectedFailureFailsEveryCallOfThatOperationOnly) {
  RecordingShell s;
  s.fail("main.outer_size", "gone");
  s.fail("monitors");
  auto w = shell::main_window(s);
  auto size = w->outer_size();
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().message, "gone");
  // An injected failure is not used up by the first call; it holds until clear_failure.
  EXPECT_FALSE(w->outer_size().has_value());
  EXPECT_TRUE(w->outer_position().has_value());
  EXPECT_FALSE(s.monitors().has_value());
  s.clear_failure("main.outer_size");
  EXPECT_TRUE(w->outer_size().has_value());
  // Two failed calls and one that succeeded: a call is recorded even when it fails.
  EXPECT_EQ(s.calls_starting_with("main.outer_size").size(), 3u);
}

TEST(RecordingShell, CurrentMonitorIsScriptableOrFoundFromTheGeometry) {
  RecordingShell s;
  auto w = shell::main_window(s);
  // Nothing is scripted yet, so the monitor comes from the default geometry. The outer layer of
  // the result tells failure, the inner one whether there is a monitor.
  auto found = w->current_monitor();
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->work_area, (shell::PhysicalRect{0, 0, 1920, 1080}));
  // Scripting nullopt means the call succeeds and finds no monitor, which is not the same as an
  // injected failure.
  s.set_current_monitor("main", std::nullopt);
  EXPECT_EQ(w->current_monitor().value(), std::nullopt);
}

TEST(RecordingShell, InjectsWindowEventsTrayClicksMenuChoicesAndCommands) {
  RecordingShell s;
  s.set_window_event_handler([](const std::shared_ptr<shell::Window>&, shell::WindowEvent& e) {
    if (auto* c = std::get_if<shell::CloseRequested>(&e)) c->prevent_close();
  });
  // The handler changes the event in place, and the injected event is handed back afterwards so
  // that its decision can be read.
  auto event = s.inject_window_event("main", shell::CloseRequested{});
  EXPECT_TRUE(std::get<shell::CloseRequested>(event).close_prevented());

  std::vector<std::string> seen;
  shell::TraySpec spec;
  spec.id = "sorvin";
  spec.on_menu_event = [&](std::string_view id) { seen.push_back("menu " + std::string(id)); };
  spec.on_icon_event = [&](const shell::TrayIconEvent& e) {
    seen.push_back(e.button == shell::MouseButton::Left && e.state == shell::ButtonState::Up ? "left up"
                                                                                             : "other");
  };
  ASSERT_TRUE(s.build_tray(std::move(spec)));
  s.click_tray({shell::MouseButton::Left, shell::ButtonState::Up});
  s.choose_menu_item("quit");
  EXPECT_THAT(seen, ElementsAre("left up", "menu quit"));

  // A command may reply later, from another thread.
  s.set_command_handler([](std::string_view name, const Json& args, shell::CommandReply reply) {
    // The detached thread can outlive this handler call, so it must own what it uses: the
    // string_view is turned into a string, and args and reply are captured by value.
    std::thread([name = std::string(name), args, reply] {
      if (name == "echo") {
        reply(args);
      } else {
        reply(std::unexpected(std::string("E_UNKNOWN")));
      }
    }).detach();
  });
  // The reply comes from the detached thread, so invoke_command has to wait for it before it can
  // return a result.
  EXPECT_EQ(s.invoke_command("echo", Json{{"a", 1}}), shell::CommandResult(Json{{"a", 1}}));
  EXPECT_EQ(s.invoke_command("nope", Json::object()),
            shell::CommandResult(std::unexpected(std::string("E_UNKNOWN"))));
}

TEST(RecordingShell, RecordsExitAndRestartRequestsAndCountsARestartLetThrough) {
  RecordingShell s;
  (void)s.request_exit(0);
  (void)s.request_restart();
  int requests = 0;
  // Holds back an exit unless it carries the restart code, so of the two requests queued above,
  // code 0 is stopped and the restart goes through.
  const shell::RunEventHandler hold_plain_exits = [&](shell::RunEvent& e) {
    if (auto* r = std::get_if<shell::ExitRequested>(&e)) {
      ++requests;
      if (r->code() != shell::kRestartExitCode) r->prevent_exit();
    }
  };
  // Both requests wait until this call, which passes each to the handler; that is why requests is
  // 2 while restarts is 1.
  EXPECT_EQ(s.run_pending(hold_plain_exits), 0);
  EXPECT_EQ(requests, 2);
  // The exit that was held back is still listed, so this shows what was asked for, not what took
  // effect.
  EXPECT_THAT(s.exit_requests(), ElementsAre(0, shell::kRestartExitCode));
  EXPECT_EQ(s.restarts(), 1);
  EXPECT_THAT(s.calls(), ElementsAre("request_exit(0)", "request_restart"));
}

}  // namespace
}  // namespace sorvin::test
