// The account-settings reply and the pause/resume body.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/queue_state.hpp"
#include "api/reply.hpp"

namespace sorvin {
namespace {

// Checks how the account-settings reply is read from JSON text and how the queue-state request is
// written. A table row holds a text, whether read_reply must accept it, and a check to run on the
// value read; refused rows leave the check empty. Together the rows fix the reader's rules: an
// absent member takes its default, a present one needs the right type, and null passes for
// optional members but not for defaulted ones. Request bodies are compared as exact text, so their
// member order counts.
struct StateCase {
  const char* name;
  std::string text;
  bool ok;
  std::function<void(const StateResponse&)> check;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure, in
// place of the raw bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.name;
}

class StateReplyTable : public ::testing::TestWithParam<StateCase> {};

// Repeats are treated differently by level: a repeated member of the reply is refused, while a
// repeated key among the hold windows keeps the last value, so x with 1 and then 2 reads as 2.
TEST_P(StateReplyTable, ReadsOrRefuses) {
  const StateCase& c = GetParam();
  auto r = read_reply<StateResponse>(c.text);
  if (!c.ok) {
    EXPECT_FALSE(r.has_value()) << "accepted: " << c.text;
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Calling an empty std::function throws, hence the test before the call.
  if (c.check) c.check(*r);
}

// No name generator is passed, so the tests are named by position from 0, and a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateReplyTable,
    ::testing::Values(
        StateCase{"empty_object_takes_every_default", "{}", true,
                  [](const StateResponse& r) {
                    EXPECT_FALSE(r.paused);
                    EXPECT_FALSE(r.pace_profile.has_value());
                    EXPECT_FALSE(r.auto_mode);
                    EXPECT_EQ(r.held_count, 0u);
                    EXPECT_FALSE(r.quiet_hours.has_value());
                    EXPECT_TRUE(r.ats_hold_windows.empty());
                    EXPECT_TRUE(r.expired_holds.empty());
                    // The text is an empty object, so 20 is the reader's own default.
                    EXPECT_EQ(r.poll_interval_seconds, 20u);
                  }},
        StateCase{
            "full",
            R"({"paused":true,"pace_profile":"brisk","auto_mode":true,"held_count":2,)"
            R"("quiet_hours":{"start":"22:00","end":"07:00","timezone":"Europe/Berlin"},)"
            R"("ats_hold_windows":{"workday":{"window_seconds":600,"stateless":true},"other":{}},)"
            R"("expired_holds":[{"hold_id":"h1","pick_id":"p1","refill_count":1}],"poll_interval_seconds":30})",
            true,
            [](const StateResponse& r) {
              // The values checked here differ from the defaults in the first row, so a member
              // left at its default cannot pass for one that was read.
              EXPECT_TRUE(r.paused);
              EXPECT_EQ(r.pace_profile, "brisk");
              EXPECT_EQ(r.held_count, 2u);
              ASSERT_TRUE(r.quiet_hours.has_value());
              EXPECT_EQ(r.quiet_hours->timezone, "Europe/Berlin");
              ASSERT_EQ(r.ats_hold_windows.size(), 2u);
              // The reply names workday first, so its order is not kept.
              EXPECT_EQ(r.ats_hold_windows.begin()->first, "other");  // ordered by key
              EXPECT_EQ(r.ats_hold_windows.at("other"), AtsHoldWindow{});
              EXPECT_EQ(r.ats_hold_windows.at("workday").window_seconds, 600u);
              EXPECT_TRUE(r.ats_hold_windows.at("workday").stateless);
              // The reply's workday object leaves this member out; defaults are filled in member
              // by member, even beside members that were given.
              EXPECT_FALSE(r.ats_hold_windows.at("workday").keepalive_extends);
              ASSERT_EQ(r.expired_holds.size(), 1u);
              EXPECT_EQ(r.expired_holds[0], (ExpiredHold{"h1", "p1", 1}));
              EXPECT_EQ(r.poll_interval_seconds, 30u);
            }},
        StateCase{"empty_window_defaults", R"({"ats_hold_windows":{"x":{}}})", true,
                  [](const StateResponse& r) {
                    // A window that is present but empty still gets an entry, with 1200 seconds.
                    EXPECT_EQ(r.ats_hold_windows.at("x").window_seconds, 1200u);
                    EXPECT_FALSE(r.ats_hold_windows.at("x").stateless);
                  }},
        StateCase{"window_repeated_key_keeps_last",
                  R"({"ats_hold_windows":{"x":{"window_seconds":1},"x":{"window_seconds":2}}})", true,
                  [](const StateResponse& r) { EXPECT_EQ(r.ats_hold_windows.at("x").window_seconds, 2u); }},
        StateCase{"window_negative", R"({"ats_hold_windows":{"x":{"window_seconds":-1}}})", false, {}},
        StateCase{"expired_hold_without_refills", R"({"expired_holds":[{"hold_id":"h","pick_id":"p"}]})",
                  true, [](const StateResponse& r) { EXPECT_EQ(r.expired_holds.at(0).refill_count, 0u); }},
        StateCase{"expired_hold_without_pick", R"({"expired_holds":[{"hold_id":"h"}]})", false, {}},
        StateCase{"quiet_hours_timezone_only", R"({"quiet_hours":{"timezone":"UTC"}})", true,
                  [](const StateResponse& r) {
                    ASSERT_TRUE(r.quiet_hours.has_value());
                    // The timezone alone makes quiet_hours present; start and end are optional by
                    // themselves.
                    EXPECT_FALSE(r.quiet_hours->start.has_value());
                    EXPECT_FALSE(r.quiet_hours->end.has_value());
                  }},
        StateCase{"null_optionals_are_absent", R"({"pace_profile":null,"quiet_hours":null})", true,
                  [](const StateResponse& r) {
                    EXPECT_FALSE(r.pace_profile.has_value());
                    EXPECT_FALSE(r.quiet_hours.has_value());
                  }},
        StateCase{"null_for_defaulted_member", R"({"paused":null})", false, {}},
        StateCase{"text_for_bool", R"({"paused":"true"})", false, {}},
        StateCase{"negative_unsigned", R"({"held_count":-1})", false, {}},
        StateCase{"duplicate_member", R"({"paused":true,"paused":false})", false, {}},
        StateCase{"array_not_object", "[1]", false, {}},
        StateCase{"array_form", R"([true,"slow"])", true, [](const StateResponse& r) {
                    // An array is read by position: true lands in paused, the text in
                    // pace_profile, and later members may be left off. Being an array is therefore
                    // not by itself what refuses [1] in the row before.
                    EXPECT_TRUE(r.paused);
                    EXPECT_EQ(r.pace_profile, "slow");
                  }}));

// The caller chooses the action; the source is the same for both.
TEST(QueueStateBody, PauseIsExactlyActionThenSource) {
  EXPECT_EQ(dump_json(queue_state_request_json(kQueueActionPause)),
            R"({"action":"pause","source":"worker"})");
  EXPECT_EQ(dump_json(queue_state_request_json(kQueueActionPullConfig)),
            R"({"action":"pull_config","source":"worker"})");
}

}  // namespace
}  // namespace sorvin
