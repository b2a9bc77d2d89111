// The dispatcher as the page meets it: every name and argument mistake answered with its fixed text and
// nothing run, the in-place commands answered on the caller's thread and the rest as tasks, exactly one reply
// per call.
#include "panel/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "command_fixture.hpp"
#include "panel/commands.hpp"

namespace sorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Replies {
  std::mutex mu;
  std::vector<shell::CommandResult> got;
  std::vector<std::thread::id> threads;
};

class DispatcherTest : public test::PanelCommandTest {
 protected:
  struct Outcome {
    std::vector<shell::CommandResult> replies;
    bool answered_in_place = false;
    std::vector<std::string> spawned;
  };

  // Dispatches one call; runs the task it started (if any) on this thread.
  Outcome call(App& app, std::string_view name, const Json& args) {
    auto replies = std::make_shared<Replies>();
    const std::size_t tasks_before = spawner_.names().size();
    dispatch_command(app, name, args, [replies](shell::CommandResult r) {
      std::lock_guard lock(replies->mu);
      replies->got.push_back(std::move(r));
    });
    Outcome out;
    out.answered_in_place = !replies->got.empty();
    const auto names = spawner_.names();
    out.spawned.assign(names.begin() + static_cast<std::ptrdiff_t>(tasks_before), names.end());
    for (const std::string& task : out.spawned) spawner_.take(task)();
    std::lock_guard lock(replies->mu);
    out.replies = replies->got;
    return out;
  }
};

std::string error_of(const shell::CommandResult& r) {
  return r ? std::string("<success ") + dump_json(*r) + ">" : r.error();
}

TEST_F(DispatcherTest, NamesAndArgumentsThatFailAnswerTheFixedTextsAndRunNothing) {
  auto app = make_app();
  const std::string kHuge(10 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    Json args;
    std::string expected;  // whole text, or the prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"get_State", Json::object(), "Command get_State not found"},
      {"SET_PAUSED", Json{{"paused", true}}, "Command SET_PAUSED not found"},
      {"set_paused ", Json{{"paused", true}}, "Command set_paused  not found"},
      {"", Json::object(), "Command  not found"},
      {"plugin:event|listen", Json::object(), "Command plugin:event|listen not found"},
      {"set_paused", Json::object(),
       "invalid args `paused` for command `set_paused`: command set_paused missing required key paused"},
      {"set_paused", Json::array(),
       "invalid args `paused` for command `set_paused`: command set_paused missing required key paused"},
      {"set_paused", Json{{"paused", "true"}},
       "invalid args `paused` for command `set_paused`: invalid type: string, expected a boolean"},
      {"set_paused", Json{{"paused", nullptr}},
       "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {"set_panel_height", Json{{"height", 150.5}},
       "invalid args `height` for command `set_panel_height`: ", true},
      {"set_panel_height", Json{{"height", 150.0}},
       "invalid args `height` for command `set_panel_height`: ", true},
      {"set_panel_height", Json{{"height", -1}},
       "invalid args `height` for command `set_panel_height`: ", true},
      {"set_panel_height", Json{{"height", 4294967296LL}},
       "invalid args `height` for command `set_panel_height`: ", true},
      {"set_panel_height", Json{{"height", "300"}},
       "invalid args `height` for command `set_panel_height`: ", true},
      {"set_pace", Json{{"per_hour", 6}},
       "invalid args `perHour` for command `set_pace`: command set_pace missing required key perHour"},
      {"set_tab", Json{{"tab", "Queue"}}, "invalid args `tab` for command `set_tab`: ", true},
      {"set_tab", Json{{"tab", "journey"}}, "invalid args `tab` for command `set_tab`: ", true},
      {"set_tab", Json{{"tab", 0}}, "invalid args `tab` for command `set_tab`: ", true},
      {"report_panel_metrics", Json{{"innerWidth", 360}, {"innerHeight", "655"}, {"devicePixelRatio", 1}},
       "invalid args `innerHeight` for command `report_panel_metrics`: ", true},
      {"report_panel_metrics", Json{{"innerHeight", "x"}},  // the first failing argument decides
       "invalid args `innerWidth` for command `report_panel_metrics`: command report_panel_metrics missing "
       "required key innerWidth"},
      {"notices_dismiss", Json{{"id", "not-a-uuid"}},
       "invalid args `id` for command `notices_dismiss`: ", true},
      {"notices_dismiss", Json{{"id", "0b7e1c2d-4a5f-4e6a-9b8c-7d6e5f4a3b2"}},
       "invalid args `id` for command `notices_dismiss`: ", true},
      {"notices_dismiss", Json{{"id", "0b7e1c2d-4a5f-4e6a-9b8c-7d6e5f4a3b2g"}},
       "invalid args `id` for command `notices_dismiss`: ", true},
      {"notices_dismiss", Json{{"id", 7}}, "invalid args `id` for command `notices_dismiss`: ", true},
      {"notices_mark_read", Json{{"id", "0b7e1c2d-4a5f-4e6a-9b8c-7d6e5f4a3b2c"}},
       "invalid args `read` for command `notices_mark_read`: command notices_mark_read missing required key "
       "read"},
      {"send_crash_report", Json{{"message", nullptr}},
       "invalid args `message` for command `send_crash_report`: ", true},
      {"send_crash_report", Json{{"message", "m"}, {"stack", 5}},
       "invalid args `stack` for command `send_crash_report`: ", true},
      {"portal_save", Json{{"input", {{"link_or_host", "h"}, {"username", "u"}, {"replace", false}}}},
       "invalid args `input` for command `portal_save`: ", true},
      {"portal_save", Json{{"input", "text"}}, "invalid args `input` for command `portal_save`: ", true},
      {"remove_resume", Json::object(),
       "invalid args `id` for command `remove_resume`: command remove_resume missing required key id"},
      {"portal_remove", Json{{"host", kHuge.size()}},
       "invalid args `host` for command `portal_remove`: ", true},
      {"open_external", Json{{"url", nullptr}}, "invalid args `url` for command `open_external`: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + dump_json(c.args));
    auto out = call(*app, c.name, c.args);
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_TRUE(out.answered_in_place);
    EXPECT_THAT(out.spawned, IsEmpty());
    const std::string text = error_of(out.replies.front());
    if (c.prefix) {
      EXPECT_THAT(text, StartsWith(c.expected));
      EXPECT_GT(text.size(), c.expected.size());  // the reader's description follows
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
  // Nothing ran: no state change, no push, no window call, nothing opened.
  auto state = app->state->lock();
  EXPECT_FALSE(state->paused);
  EXPECT_EQ(state->active_tab, PanelTab::queue);
  state.unlock();
  EXPECT_EQ(app->state_pushes.load(), 0u);
  EXPECT_EQ(app->panel_height.load(), kPanelMaxHeight);
  EXPECT_THAT(shell_.calls_starting_with("main.set_size"), IsEmpty());
  EXPECT_THAT(opener_->opened, IsEmpty());
}

TEST_F(DispatcherTest, AcceptedArgumentsReachTheBody) {
  auto app = make_app(/*paired=*/false);
  // Extra keys are ignored.
  auto paused = call(*app, "set_paused", Json{{"paused", true}, {"unrelated", {1, 2}}});
  ASSERT_EQ(paused.replies.size(), 1u);
  EXPECT_EQ(dump_json(*paused.replies.front()), "null");
  EXPECT_TRUE(app->state->lock()->paused);

  // The largest count is accepted (and clamped by the body).
  auto tallest = call(*app, "set_panel_height", Json{{"height", 4294967295LL}});
  ASSERT_EQ(tallest.replies.size(), 1u);
  ASSERT_TRUE(tallest.replies.front());
  EXPECT_EQ(*tallest.replies.front(), (Json{{"height", 640}, {"maxHeight", 640}}));
  EXPECT_EQ(app->panel_height.load(), 640u);

  // A 10 MB text is just a text: refused by the allow-list, on the caller's thread.
  auto huge = call(*app, "open_external", Json{{"url", "https://" + std::string(10 * 1024 * 1024, 'a')}});
  ASSERT_EQ(huge.replies.size(), 1u);
  EXPECT_EQ(error_of(huge.replies.front()), "refused: not a Sorvin URL");

  // A UUID in upper case names the same notice.
  const std::string id = "0b7e1c2d-4a5f-4e6a-9b8c-7d6e5f4a3b2c";
  {
    auto state = app->state->lock();
    raise_notice_always(state->notices, clock_.utc_now(), NoticeKind::offline, NoticeSeverity::info,
                        "Offline", std::nullopt, std::nullopt, std::nullopt);
    state->notices.front().id = id;
  }
  auto dismissed = call(*app, "notices_dismiss", Json{{"id", "0B7E1C2D-4A5F-4E6A-9B8C-7D6E5F4A3B2C"}});
  ASSERT_EQ(dismissed.replies.size(), 1u);
  EXPECT_EQ(dump_json(*dismissed.replies.front()), "null");
  EXPECT_TRUE(app->state->lock()->notices.empty());

  // An optional text given as null or left out is absent: the body runs (and fails on the backend, unpaired).
  for (const Json& args : {Json{{"message", "m"}}, Json{{"message", "m"}, {"stack", nullptr}}}) {
    auto sent = call(*app, "send_crash_report", args);
    ASSERT_EQ(sent.replies.size(), 1u);
    EXPECT_EQ(error_of(sent.replies.front()), "E_DEVICE_TOKEN_INVALID");
  }
}

TEST_F(DispatcherTest, InPlaceCommandsAnswerBeforeReturningAndTheRestAsTasks) {
  auto app = make_app(/*paired=*/false);
  const std::set<std::string> in_place = {"hide_panel", "set_panel_height", "report_panel_metrics",
                                          "open_external"};
  std::set<std::string> names;
  for (const CommandRow& row : command_table()) {
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << "twice: " << row.name;
    EXPECT_EQ(row.runs == Runs::in_place, in_place.contains(std::string(row.name))) << row.name;
  }

  auto hide = call(*app, "hide_panel", Json::object());
  EXPECT_TRUE(hide.answered_in_place);
  EXPECT_THAT(hide.spawned, IsEmpty());
  EXPECT_THAT(shell_.calls_starting_with("main.hide"), ElementsAre("main.hide"));

  auto retry = call(*app, "retry_now", Json::object());
  EXPECT_FALSE(retry.answered_in_place);
  EXPECT_THAT(retry.spawned, ElementsAre("retry_now"));
  ASSERT_EQ(retry.replies.size(), 1u);  // from the task
  EXPECT_EQ(dump_json(*retry.replies.front()), "null");

  auto panic = call(*app, "trigger_test_panic", Json::object());
  EXPECT_THAT(panic.spawned, ElementsAre("trigger_test_panic"));
  ASSERT_EQ(panic.replies.size(), 1u);
  EXPECT_EQ(error_of(panic.replies.front()), "E_DEV_ONLY");

  // The commands that landed earlier answer through the same table.
  auto removed = call(*app, "remove_resume", Json{{"id", 5}});
  ASSERT_EQ(removed.replies.size(), 1u);
  EXPECT_THAT(error_of(removed.replies.front()),
              StartsWith("invalid args `id` for command `remove_resume`: "));
  auto code = call(*app, "lock_code", Json::object());
  EXPECT_THAT(code.spawned, ElementsAre("lock_code"));
  ASSERT_EQ(code.replies.size(), 1u);
  EXPECT_EQ(dump_json(*code.replies.front()), "null");  // unpaired: no device id
}

TEST_F(DispatcherTest, TheShellsHandlerIsTheDispatcher) {
  auto app = make_app();
  auto replies = std::make_shared<Replies>();
  invoke_handler(*app, "get_State", Json::object(),
                 [replies](shell::CommandResult r) { replies->got.push_back(std::move(r)); });
  ASSERT_EQ(replies->got.size(), 1u);
  EXPECT_EQ(error_of(replies->got.front()), "Command get_State not found");
}

// A spawner that drops every task unrun, as one does once the worker is shutting down.
class DroppingSpawner final : public Spawner {
 public:
  bool spawn(std::string, Task) override { return false; }
};

TEST_F(DispatcherTest, ATaskDroppedUnrunIsStillAnsweredOnce) {
  DroppingSpawner dropping;
  auto http = std::make_shared<HttpClient>(Timings{}, [](std::chrono::milliseconds) { return true; });
  App app(load_app_state(default_config(), BackendClient(fake_->url(), std::string("anon"), http), clock_),
          nullptr, std::make_shared<KeepAwakeCell>(power_),
          AppServices{Keychain(store_, real_clock(), Timings{}, helpers_.starter()), &dropping, &clock_,
                      Timings{}});
  auto replies = std::make_shared<Replies>();
  dispatch_command(app, "notices_list", Json::object(),
                   [replies](shell::CommandResult r) { replies->got.push_back(std::move(r)); });
  ASSERT_EQ(replies->got.size(), 1u);
  EXPECT_EQ(error_of(replies->got.front()), "E_INTERNAL");
}

TEST_F(DispatcherTest, EveryCommandThePageCallsHasARow) {
  for (std::string_view name : {"get_state",
                                "pair",
                                "unpair_this_computer",
                                "set_paused",
                                "set_keep_awake",
                                "set_pace",
                                "set_tab",
                                "retry_now",
                                "dismiss_onboarding",
                                "dismiss_google_signin_nudge",
                                "hide_panel",
                                "set_panel_height",
                                "report_panel_metrics",
                                "open_external",
                                "answer_parked_question",
                                "skip_pick",
                                "hand_off_pick",
                                "focus_handoff",
                                "notices_list",
                                "notices_mark_read",
                                "notices_mark_all_read",
                                "notices_dismiss",
                                "notices_send_report",
                                "get_last_crash",
                                "dismiss_last_crash",
                                "send_last_crash_report",
                                "send_crash_report",
                                "get_onboarding_checklist",
                                "portal_save",
                                "portal_list",
                                "portal_retry",
                                "portal_reveal",
                                "portal_remove",
                                "lock_code",
                                "add_resume_via_dialog",
                                "remove_resume",
                                "install_update",
                                "snooze_update",
                                "retry_setup",
                                "open_google_signin"}) {
    EXPECT_NE(find_command(name), nullptr) << name;
  }
}

TEST_F(DispatcherTest, TheUnpairInputIsARecordWithItsFlag) {
  auto app = make_app(false);
  auto missing = call(*app, "unpair_this_computer", Json{{"input", Json::object()}});
  ASSERT_EQ(missing.replies.size(), 1u);
  EXPECT_NE(error_of(missing.replies.front()).find("invalid args `input` for command `unpair_this_computer`"),
            std::string::npos);
  auto wrong = call(*app, "unpair_this_computer", Json{{"input", Json{{"forget_passwords", "yes"}}}});
  ASSERT_EQ(wrong.replies.size(), 1u);
  EXPECT_NE(error_of(wrong.replies.front()).find("invalid args `input`"), std::string::npos);
}

}  // namespace
}  // namespace sorvin
