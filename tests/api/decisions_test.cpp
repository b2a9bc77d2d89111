// The decision long poll and the edits report: the reply readers, the bodies, one attempt for the poll.
#include "api/decisions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/holds.hpp"
#include "back_office_fixture.hpp"
#include "sidecar/run_outcome.hpp"

namespace sorvin {
namespace {

using testing_api::BackOfficeTest;
using testing_api::read_text;

// A decision with the members given after the required ones.
std::string decision(const std::string& extra = "") {
  // The extra text lands between the last required member and the closing brace, so it must start
  // with its own comma, as in ,"refill_count":null. An empty string gives the plain decision.
  return R"({"hold_id":"h1","pick_id":"p1","status":"approved","expires_at":"2030-01-01T00:00:00Z",)"
         R"("decided":true)" +
         extra + "}";
}
// The text goes inside the array brackets unchanged, so several decisions can be passed at once
// when they are joined by commas.
std::string reply_with(const std::string& decision_text) {
  return R"({"decisions":[)" + decision_text + R"(],"server_now":"2030-01-01T00:00:00Z"})";
}

TEST(DecisionReplyTest, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"decisions missing", R"({"server_now":"n"})", true},
      {"server_now missing", R"({"decisions":[]})", false},
      {"decisions null", R"({"decisions":null,"server_now":"n"})", false},
      {"plain decision", reply_with(decision()), true},
      {"decided missing", reply_with(R"({"hold_id":"h1","pick_id":"p1","status":"s","expires_at":"e"})"),
       false},
      {"relays null", reply_with(decision(R"(,"wall_code":null,"edits":null)")), true},
      {"wall code without code", reply_with(decision(R"(,"wall_code":{"type":"wall_code"})")), false},
      {"edits of another type", reply_with(decision(R"(,"edits":{"type":"other","edits":[]})")), true},
      {"edits list missing", reply_with(decision(R"(,"edits":{"type":"edits"})")), false},
      {"element_id null",
       reply_with(decision(
           R"(,"edits":{"type":"edits","edits":[{"edit_id":"e","field_id":"f","element_id":null,"ordinal":1,"label":"l","value":"v"}]})")),
       true},
      {"element_id absent",
       reply_with(decision(
           R"(,"edits":{"type":"edits","edits":[{"edit_id":"e","field_id":"f","ordinal":1,"label":"l","value":"v"}]})")),
       true},
      {"ordinal 2.5",
       reply_with(decision(
           R"(,"edits":{"type":"edits","edits":[{"edit_id":"e","field_id":"f","ordinal":2.5,"label":"l","value":"v"}]})")),
       false},
      {"ordinal as text",
       reply_with(decision(
           R"(,"edits":{"type":"edits","edits":[{"edit_id":"e","field_id":"f","ordinal":"2","label":"l","value":"v"}]})")),
       false},
      {"one bad decision fails the poll", reply_with(decision() + R"(,{"hold_id":"h2"})"), false},
      {"refill_count null", reply_with(decision(R"(,"refill_count":null)")), false},
  };
  for (const auto& c : cases) {
    auto r = read_text<DecisionResponse>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
  }
}

TEST(DecisionReplyTest, RelaysAreReadWithTheirDefaults) {
  // The wall code's members come with code before type here, so the reader can't depend on their
  // order.
  auto r = read_text<DecisionResponse>(reply_with(decision(
      R"(,"refill_count":2,"wall_code":{"code":"123456","type":"wall_code"},)"
      R"("edits":{"type":"edits","edits":[{"edit_id":"e1","field_id":"f1","element_id":"el","ordinal":-4,"label":"L","value":"V"}]})")));
  ASSERT_TRUE(r) << r.error().message;
  const Decision& d = r->decisions.at(0);
  EXPECT_EQ(d.refill_count, 2);
  ASSERT_TRUE(d.wall_code);
  EXPECT_TRUE(d.wall_code->usable());
  EXPECT_EQ(d.wall_code->code, "123456");
  ASSERT_TRUE(d.edits);
  EXPECT_TRUE(d.edits->usable());
  // An ordinal of -4 is kept as it is: the reader sets no lower bound at zero.
  EXPECT_EQ(d.edits->edits.at(0), (EditRelay{"e1", "f1", "el", -4, "L", "V"}));

  auto plain = read_text<DecisionResponse>(reply_with(decision()));
  ASSERT_TRUE(plain);
  // An absent refill_count reads as 0, although an explicit null is refused in the table above.
  EXPECT_EQ(plain->decisions.at(0).refill_count, 0);
  EXPECT_FALSE(plain->decisions.at(0).wall_code);

  // Usability is a second check after reading. An edits relay of the right type with no edits
  // isn't usable, and neither is one of type other, though the reader accepts that type without an
  // error. Callers therefore have to ask usable() and not just test that the relay is present.
  EXPECT_FALSE((WallCodeRelay{"code", "1"}).usable());
  EXPECT_FALSE((EditsRelay{"edits", {}}).usable());
  EXPECT_FALSE((EditsRelay{"other", {EditRelay{}}}).usable());
}

TEST(EditsAppliedTest, BodyAndReply) {
  // An empty applied list is still written as [], and below an empty readback value stays as "" so
  // that a cleared field is reported as such.
  EXPECT_EQ(dump_json(edits_applied_request_json("h1", {}, "k")),
            R"({"hold_id":"h1","applied":[],"idempotency_key":"k"})");
  EXPECT_EQ(dump_json(edits_applied_request_json("h1", {{"e1", "new"}, {"e2", ""}}, "k")),
            R"({"hold_id":"h1","applied":[{"edit_id":"e1","readback_value":"new"},)"
            R"({"edit_id":"e2","readback_value":""}],"idempotency_key":"k"})");
  // An ok of false is still a readable reply, whereas leaving out applied_count makes it
  // unreadable.
  EXPECT_TRUE(read_text<EditsAppliedResponse>(R"({"ok":false,"applied_count":0,"server_now":"n"})"));
  EXPECT_FALSE(read_text<EditsAppliedResponse>(R"({"ok":true,"server_now":"n"})"));
  EXPECT_EQ(dump_json(decision_request_json({"a", "b"}, 25)),
            R"({"hold_ids":["a","b"],"max_wait_seconds":25})");
}

class DecisionCallsTest : public BackOfficeTest {};

TEST_F(DecisionCallsTest, APollWaitsForADecisionOnOneOfItsHolds) {
  BackendClient c = client();
  // The poll blocks until it is answered, so it runs on its own thread while this one pushes
  // decisions. It uses c by reference. The future is declared after c, so if an assertion returns
  // early, the future's destructor waits for the poll to end before c is destroyed.
  auto polled = std::async(std::launch::async, [&] { return post_hold_decision(c, {"h1", "h2"}, 25); });
  ASSERT_TRUE(fake_->wait_for_requests(1));
  // A request that has arrived may not be waiting yet. This looks up to 500 times, 2 ms apart, so
  // about one second at most. Without it a decision could be pushed before the poll waits, and the
  // test would no longer show a waiting poll being answered.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && office_->decision_polls_waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return office_->decision_polls_waiting() == 1;
  }());
  // This hold wasn't asked for, so the decision must not appear in the answer; the size of one
  // checked below shows that.
  office_->push_decision({{"hold_id", "other"},
                          {"pick_id", "p"},
                          {"status", "approved"},
                          {"expires_at", "e"},
                          {"decided", true}});
  office_->push_decision(
      {{"hold_id", "h2"}, {"pick_id", "p2"}, {"status", "skipped"}, {"expires_at", "e"}, {"decided", true}});
  auto r = polled.get();
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(r->decisions.size(), 1u);
  EXPECT_EQ(r->decisions[0].status, decision_status::kSkipped);
  EXPECT_EQ(sent("worker-hold/decision").at(0).body, R"({"hold_ids":["h1","h2"],"max_wait_seconds":25})");
}

// The backend answers with the standing decision of each asked hold, so the worker's two pollers (the
// decision loop and the job loop) both see it.
TEST_F(DecisionCallsTest, ADecisionStandsForEveryPollWhileItsHoldKeepsIt) {
  BackendClient c = client();
  auto opened = post_hold_open(c, HoldOpenRequest::from_outcome("pick-1", RunOutcome{}));
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = opened->hold_id;
  // An expiry is pushed with decided false, since nobody decided anything; the other statuses
  // carry true.
  auto decide = [&](const std::string& status) {
    office_->push_decision({{"hold_id", id},
                            {"pick_id", "pick-1"},
                            {"status", status},
                            {"expires_at", "e"},
                            {"decided", status != "expired"}});
  };
  auto statuses = [&] {
    std::vector<std::string> out;
    // With a wait of 0 a hold without a standing decision gives an empty list at once, which the
    // check after the refill needs.
    auto r = post_hold_decision(c, {id}, 0);
    EXPECT_TRUE(r) << r.error().debug();
    // ASSERT_TRUE returns without a value, so it can't be used in a lambda that returns a list.
    // The check is an EXPECT, and this test keeps a failed result from being read.
    if (r) {
      for (const auto& d : r->decisions) out.push_back(d.status);
    }
    return out;
  };
  using Statuses = std::vector<std::string>;

  decide("expired");
  // Asked twice on purpose: reading a decision must not use it up, or the second poller would miss
  // it.
  EXPECT_EQ(statuses(), Statuses{"expired"});
  EXPECT_EQ(statuses(), Statuses{"expired"});
  // A refill opens the hold again: the expiry is over.
  ASSERT_TRUE(post_hold_refill(c, {id, new_idempotency_key(), std::nullopt, ""}));
  EXPECT_EQ(statuses(), Statuses{});
  // The latest decision is the one that stands.
  decide("approved");
  decide("skipped");
  EXPECT_EQ(statuses(), Statuses{"skipped"});
  EXPECT_EQ(statuses(), Statuses{"skipped"});
}

TEST_F(DecisionCallsTest, APollIsSentOnceWhateverTheFailure) {
  BackendClient c = client();
  fake_->script("POST", fn("worker-hold/decision"), fake::Reply::error(503, "E_BUSY"));
  auto busy = post_hold_decision(c, {"h1"}, 0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "E_BUSY");
  fake_->script("POST", fn("worker-hold/decision"), fake::Reply::close_connection());
  auto gone = post_hold_decision(c, {"h1"}, 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_unreachable());
  // Two polls failed and two requests arrived, so neither was repeated. The empty sleep list below
  // shows that no back-off wait took place either.
  EXPECT_EQ(calls("worker-hold/decision"), 2u);
  EXPECT_TRUE(sleeps_->taken().empty());

  // No scripted reply is left, so the fake office answers by itself. A poll that ends without a
  // decision is a success with an empty list, not an error.
  auto empty = post_hold_decision(c, {"h1"}, 0);
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->decisions.empty());
}

TEST_F(DecisionCallsTest, TheEditsReportIsRetriedWithOneKey) {
  BackendClient c = client();
  // One failure is scripted, so the first attempt gets the 500 and the second reaches the office.
  // Unlike the poll, this report is repeated.
  fake_->script("POST", fn("worker-hold/edits-applied"), fake::Reply::error(500, "E_INTERNAL"));
  auto r = post_edits_applied(c, "h1", {{"e1", "v"}});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->applied_count, 1);
  const auto reqs = sent("worker-hold/edits-applied");
  ASSERT_EQ(reqs.size(), 2u);
  // Equal bodies mean that both attempts carried the same idempotency key. A new key for each
  // attempt would make the repeat look like a separate report.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

}  // namespace
}  // namespace sorvin
