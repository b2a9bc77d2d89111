// Receipts of submitted forms against the fake backend: the body bytes, the rows and labels, the refusal
// count, and the kept receipt that survives a failed send and a restart with its one idempotency key.
#include "worker/receipt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "common/file_io.hpp"
#include "hold_fixture.hpp"
#include "main_road.hpp"
#include "sidecar/protocol.hpp"
#include "sidecar/run_outcome.hpp"
#include "worker/fill_run.hpp"
#include "worker/handoff_receipt.hpp"
#include "worker/park.hpp"
#include "worker/pull_loop.hpp"
#include "worker/shots.hpp"
#include "worker/submitted_picks.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using fake::Reply;
using test::make_held;
using test::make_pick;

// Builds an outcome that carries just the engine's report; the other members keep their defaults,
// so a test sets a withdraw URL, a picture or a wall itself. The parse result is dereferenced
// unchecked, so the text must be valid JSON, though it need not be an object: "[1]" is used on
// purpose below.
RunOutcome with_engine(std::string_view engine_json) {
  RunOutcome o;
  o.engine = *parse_json(engine_json);
  return o;
}

TEST(OutcomeLabel, EveryCodeAndWhatIsNotOne) {
  // Several codes share a label, so the label alone does not give the code back. The confirmed
  // outcome ends up as "Not submitted" here because this function labels the outcomes that did not
  // succeed; receipt_row gives a confirmed one its "Receipt" text, as the next test shows.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"click_noop", "The form did not take it"},
      {"revert_detected", "The form did not take it"},
      {"posting_gone", "Posting closed"},
      {"posting_redirected_embedded", "Posting closed"},
      {"code_blocked", "Paused for code"},
      {"hold_expired", "Timed out"},
      {"hold_abandoned", "Skipped by you"},
      {"submitted_unknown", "Sent, no confirmation shown"},
      {"bounced_validation", "The form refused it"},
      {"validator_rejected_after_repair", "The form refused it"},
      {"gate_failed_pre_click", "Skipped, not guessed"},
      {"challenge_blocked_post_click", "Blocked by a challenge"},
      {"submit_rejected_spam", "The employer's site refused the submission"},
      {"submit_rejected_validation", "The employer's site refused the submission"},
      {"submit_rejected_captcha_score", "The employer's site refused the submission"},
      // Letter case counts, and anything else is not a submission.
      {"Posting_Gone", "Not submitted"},
      {"CLICK_NOOP", "Not submitted"},
      {"", "Not submitted"},
      {"error", "Not submitted"},
      {"submitted_confirmed", "Not submitted"},
  };
  for (const auto& [code, label] : cases) EXPECT_EQ(outcome_label(code), label) << code;
}

TEST(ReceiptRow, ByOutcomeWallAndSkipReason) {
  // One engine report, with or without a wall met after the click, and the text and mark its row
  // must get. The wall is a separate input because it comes from the worker's side and not from
  // the engine's JSON.
  struct Case {
    std::string engine;
    std::optional<std::string> wall;
    std::string text;
    LogMark mark;
  };
  // The last three cases set the precedence: a wall decides the text and the mark whatever the
  // outcome says, so "submitted_confirmed" with "captcha" becomes "Needs a human check" and even a
  // refusal by the employer's site reads "Paused for code". Without a wall the outcome decides,
  // and its value has to match in type and letter case.
  const std::vector<Case> cases = {
      {R"({"outcome":"submitted_confirmed"})", std::nullopt, "Receipt · Acme", LogMark::receipt},
      {R"({"outcome":"submitted_confirmed_after_code"})", std::nullopt, "Receipt · Acme", LogMark::receipt},
      {R"({"outcome":"submitted_confirmed_after_repair"})", std::nullopt, "Receipt · Acme", LogMark::receipt},
      {R"({"outcome":"submitted_unknown"})", std::nullopt, "Sent, no confirmation shown · Acme",
       LogMark::receipt},
      {R"({"outcome":"posting_gone"})", std::nullopt, "Posting closed · Acme", LogMark::skipped},
      {R"({"outcome":"gate_failed_pre_click","skip_reason":"salary asked"})", std::nullopt,
       "Skipped: salary asked · Acme", LogMark::skipped},
      // Blank in Unicode terms (a no-break and an ideographic space) is no reason.
      {"{\"outcome\":\"gate_failed_pre_click\",\"skip_reason\":\" \u00a0\u3000\"}", std::nullopt,
       "Skipped, not guessed · Acme", LogMark::skipped},
      {R"({"outcome":"gate_failed_pre_click","skip_reason":7})", std::nullopt, "Skipped, not guessed · Acme",
       LogMark::skipped},
      // A skip reason counts only with its own outcome.
      {R"({"outcome":"click_noop","skip_reason":"x"})", std::nullopt, "The form did not take it · Acme",
       LogMark::skipped},
      {R"({})", std::nullopt, "Not submitted · Acme", LogMark::skipped},
      {R"({"outcome":12})", std::nullopt, "Not submitted · Acme", LogMark::skipped},
      {R"({"outcome":"Submitted_Confirmed"})", std::nullopt, "Not submitted · Acme", LogMark::skipped},
      {R"({"outcome":"submitted_confirmed"})", "email_code_wall", "Paused for code · Acme", LogMark::code},
      {R"({"outcome":"submit_rejected_spam"})", "email_code_wall", "Paused for code · Acme", LogMark::code},
      {R"({"outcome":"submitted_confirmed"})", "captcha", "Needs a human check · Acme", LogMark::code},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receipt_row(with_engine(c.engine), "Acme", c.wall), (ReceiptRow{c.text, c.mark})) << c.engine;
  }
  // A report that is no object, or whose outcome is no string, reads as "error". That code has no
  // label of its own in the table above, so such a report falls through to "Not submitted".
  EXPECT_EQ(engine_outcome(with_engine("[1]")), "error");
  EXPECT_EQ(engine_outcome(with_engine(R"({"outcome":null})")), "error");
}

// Common ground for the receipt tests: the fake backend's standing replies and short ways to read
// back what was sent, logged and shown. The tests script the replies to worker-receipt themselves,
// since those decide whether a receipt is filed, kept, counted or parked.
class Receipts : public test::HoldTest {
 protected:
  void SetUp() override {
    HoldTest::SetUp();
    // Parks and picture uploads follow from what happens to a receipt, so they get a standing
    // reply here and a test can trigger one without scripting it.
    fake_->route("POST", path("worker-hold/park"), [](const fake::RecordedRequest&) {
      return Reply::json({{"ok", true}, {"status", "parked"}});
    });
    fake_->route("PUT", "/storage/v1/object/upload/sign/*", [](const fake::RecordedRequest&) {
      return Reply::json({{"Key", "receipts/x.jpg"}});
    });
  }

  // The upload URL is left out of the reply altogether when there is none, not sent as null. With
  // one, file_receipt is expected to send the picture there.
  static Reply accepted(std::string receipt_id = "r1", std::optional<std::string> upload = std::nullopt) {
    fake::Json body = {{"receipt_id", std::move(receipt_id)}};
    if (upload) body["upload_url"] = *upload;
    return Reply::json(body);
  }

  // The requests come in the order they arrived and reach back to the last clear_requests, so
  // back() is the latest attempt. A test that counts sends for one step has to clear the requests
  // before that step.
  std::vector<fake::RecordedRequest> receipts() const {
    return fake_->requests_to("POST", path("worker-receipt"));
  }
  // The idempotency keys of the receipts sent.
  std::set<std::string> keys_of_receipts() const {
    // Being a set, it folds repeated sends of one receipt into a single entry, so its size tells
    // whether a retry made up a new key. A body without a key would add an empty string and raise
    // the size as well.
    std::set<std::string> keys;
    for (const auto& r : receipts()) keys.insert(fake::Json::parse(r.body).value("idempotency_key", ""));
    return keys;
  }
  std::vector<std::string> lines(log::Level level) const {
    return logs_.messages_at(level, "sorvin_worker_lib::worker");
  }
  std::vector<std::string> row_texts() {
    std::vector<std::string> out;
    for (const auto& r : app_->state->lock()->today_rows) out.push_back(r.text);
    return out;
  }
};

TEST_F(Receipts, BodyBytesAreSortedCompletedAndRepaired) {
  struct Case {
    std::string name;
    std::string engine;
    std::optional<std::string> hold_id;
    std::optional<std::string> withdraw_url;
    std::optional<std::string> wall;
    std::string expected;  // "KEY" stands for the idempotency key
  };
  // The fake clock's time in the form the worker writes it, with "+00:00" and not "Z". The bodies
  // are compared byte for byte, so the spelling of the offset matters.
  const std::string now = "2027-01-15T08:00:00+00:00";
  // The time repair goes by the member's name: "ts" and names ending in "_ts" are looked at, so
  // "ts_x":"bad" passes through. Of those, only text that lacks an offset is replaced:
  // "submitted_ts" without one and the empty "ts" become the clock's time, while "+02:00", a space
  // before the time with "Z", and the number 5 stay as they came.
  const std::vector<Case> cases = {
      {"auto mode: hold_id null, members in byte order at every depth",
       R"({"zeta":1,"outcome":"submitted_confirmed","alpha":{"b":1,"a":[{"y":1,"x":2}]}})", std::nullopt,
       std::nullopt, std::nullopt,
       R"({"alpha":{"a":[{"x":2,"y":1}],"b":1},"hold_id":null,"idempotency_key":"KEY","outcome":"submitted_confirmed","pick_id":"p1","zeta":1})"},
      {"time members: no offset and empty text repaired, offsets and numbers kept",
       R"({"submitted_ts":"2027-01-15T09:50:00","ts":"","opened_ts":"2027-01-15T09:50:00+02:00","count_ts":5,"ts_x":"bad","seen_ts":"2027-01-15 09:50:00Z"})",
       "h1", std::nullopt, std::nullopt,
       R"({"count_ts":5,"hold_id":"h1","idempotency_key":"KEY","opened_ts":"2027-01-15T09:50:00+02:00","pick_id":"p1","seen_ts":"2027-01-15 09:50:00Z","submitted_ts":")" +
           now + R"(","ts":")" + now + R"(","ts_x":"bad"})"},
      {"the engine's own ids are replaced, the withdraw URL added",
       R"({"pick_id":"engine","hold_id":"engine","idempotency_key":"engine","outcome":"submitted_unknown"})",
       "h1", "https://jobs.example.test/w/1", std::nullopt,
       R"({"hold_id":"h1","idempotency_key":"KEY","outcome":"submitted_unknown","pick_id":"p1","withdraw_url":"https://jobs.example.test/w/1"})"},
      {"a wall after the click makes the outcome unknown", R"({"outcome":"submitted_confirmed"})", "h1",
       std::nullopt, "email_code_wall",
       R"({"hold_id":"h1","idempotency_key":"KEY","outcome":"submitted_unknown","pick_id":"p1","post_click_wall":"email_code_wall"})"},
      {"a wall with no outcome at all", R"({})", "h1", std::nullopt, "captcha",
       R"({"hold_id":"h1","idempotency_key":"KEY","outcome":"submitted_unknown","pick_id":"p1","post_click_wall":"captcha"})"},
      {"a refusal by the employer's site stays as it is, without the wall",
       R"({"outcome":"submit_rejected_spam"})", "h1", std::nullopt, "email_code_wall",
       R"({"hold_id":"h1","idempotency_key":"KEY","outcome":"submit_rejected_spam","pick_id":"p1"})"},
  };
  // The cases share one app and one pick id. Each is accepted at the first attempt, so no kept
  // receipt or refusal count carries over to the next case, and clearing the requests leaves
  // exactly one body to compare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    fake_->script("POST", path("worker-receipt"), accepted());
    RunOutcome o = with_engine(c.engine);
    o.withdraw_url = c.withdraw_url;
    ASSERT_TRUE(file_receipt(*app_, make_pick("p1"), o, c.hold_id, c.wall));
    const auto sent = receipts();
    ASSERT_EQ(sent.size(), 1u);
    // The worker makes the key itself, so the test cannot know it beforehand: it is read from the
    // body sent and put in place of "KEY". Each expected text must hold that word, since find
    // would otherwise return npos and replace would throw. The search is case-sensitive, so it
    // skips the member name "idempotency_key".
    const std::string key = sent[0].json()["idempotency_key"].get<std::string>();
    EXPECT_EQ(key.size(), 36u);
    std::string expected = c.expected;
    expected.replace(expected.find("KEY"), 3, key);
    EXPECT_EQ(sent[0].body, expected);
  }
  // The repair is not silent: the log names the member and quotes the value that was dropped,
  // which is then the one place where the engine's own text can still be found. This line stems
  // from the second case.
  EXPECT_TRUE(
      logs_.contains("engine timestamp field 'submitted_ts' was not UTC-aware ISO-8601 (got "
                     "\"2027-01-15T09:50:00\"); substituting the worker's own UTC now"));
  EXPECT_TRUE(load_pending_receipts().empty()) << "every accepted receipt leaves the kept list";
}

TEST_F(Receipts, AFiledReceiptUploadsTheShotRemovesFoldersAndWritesItsRow) {
  // The picture lies inside the folder that filing removes, so the upload has to read it before
  // the folder goes. The body "JPEG" arriving below proves that order.
  const fs::path shots = *shots_dir("p1");
  fs::create_directories(shots);
  std::ofstream(shots / "final.jpg", std::ios::binary) << "JPEG";
  fs::create_directories(last_parked_root() / "p1");
  // The reply gives a path with a query and no host, so the worker has to resolve it against the
  // backend. The fake matches requests by path alone, which is why the lookup further down leaves
  // out "?token=t".
  fake_->script("POST", path("worker-receipt"),
                accepted("r-77", "/storage/v1/object/upload/sign/receipts/p1.jpg?token=t"));
  RunOutcome o = with_engine(R"({"outcome":"submitted_confirmed"})");
  // The picture to upload is named by the outcome and not searched for in the folder. The resume
  // flag has no effect on the row; it is set so that the log line has something other than the
  // default to show.
  o.snapshot_path = (shots / "final.jpg").string();
  o.resume.attached = true;

  ASSERT_TRUE(file_receipt(*app_, make_pick("p1", "Acme"), o, std::nullopt, std::nullopt));

  const auto uploads = fake_->requests_to("PUT", "/storage/v1/object/upload/sign/receipts/p1.jpg");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "JPEG");
  EXPECT_FALSE(fs::exists(shots));
  EXPECT_FALSE(fs::exists(last_parked_root() / "p1"));
  EXPECT_TRUE(
      logs_.contains("receipt r-77 for Acme, outcome submitted_confirmed, resume attached=true, "
                     "skip_reason=none"));
  // The guard lives until the end of the test, so the calls into the worker all come before it.
  auto state = app_->state->lock();
  EXPECT_EQ(state->finished_count, 1u);
  ASSERT_EQ(state->today_rows.size(), 1u);
  EXPECT_EQ(state->today_rows[0].text, "Receipt · Acme");
  EXPECT_TRUE(state->notices.empty());
}

TEST_F(Receipts, AClosedPostingNoticeOnlyForAHandOff) {
  // The two passes differ in the pick's mode alone; the outcome and the row are the same. In a
  // hand-off a person may be waiting on that form and gets a notice, while in auto mode the row is
  // enough.
  for (const std::string mode : {"handoff", "auto"}) {
    SCOPED_TRACE(mode);
    // Without this the notice from the hand-off pass would still be there when the auto pass
    // checks for none.
    app_->state->lock()->notices.clear();
    fake_->script("POST", path("worker-receipt"), accepted());
    PullPick pick = make_pick("p-" + mode, "Acme");
    pick.mode = mode;
    ASSERT_TRUE(file_receipt(*app_, pick, with_engine(R"({"outcome":"posting_redirected_embedded"})"),
                             std::nullopt, std::nullopt));
    auto state = app_->state->lock();
    EXPECT_EQ(state->today_rows.front().text, "Posting closed · Acme");
    if (mode == "handoff") {
      ASSERT_EQ(state->notices.size(), 1u);
      EXPECT_EQ(state->notices[0].kind, NoticeKind::posting_closed);
      EXPECT_EQ(state->notices[0].title, "That posting is closed. Nothing to do.");
      EXPECT_EQ(state->notices[0].detail, "Engineer at Acme");
      EXPECT_EQ(state->notices[0].link, NoticeLink{pick.pick_id});
    } else {
      EXPECT_TRUE(state->notices.empty());
    }
  }
}

// Each call files one receipt for p1; `replies` answer its attempts in order.
TEST_F(Receipts, OnlyPlainRefusalsAreCountedAndTheThirdParks) {
  // `call_ok` is what file_receipt returns and `count_left` what remains in receipt_refusals after
  // the last call. A call that ends in a park counts as settled: it returns success and takes the
  // count away, hence true and 0 together in the parking cases.
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // scripted in order
    std::vector<bool> call_ok;   // one per file_receipt call
    std::size_t parks;
    std::uint32_t count_left;
  };
  const Reply refused = Reply::error(409, "E_CONFLICT", "already filed elsewhere");
  // times repeats one reply and join strings lists together, so a case's replies form one flat
  // queue that successive calls draw from. How many of them a call uses up depends on whether the
  // reply is worth retrying.
  auto times = [](Reply r, int n) { return std::vector<Reply>(static_cast<std::size_t>(n), r); };
  auto join = [](std::vector<std::vector<Reply>> parts) {
    std::vector<Reply> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A plain refusal or a 401 ends a call after one attempt, so three or four replies serve as many
  // calls. Where the reply may change on another try, a call makes up to six attempts, so 3 calls
  // need 18 replies. In the case with a success the count runs 1, 2, gone, 1, 2, which leaves 2
  // and no park although four refusals came in.
  const std::vector<Case> cases = {
      {"three 409s park", times(refused, 3), {false, false, true}, 1, 0},
      {"every other 4xx counts alike",
       {Reply::error(400, "E_BAD_RECEIPT"), Reply::error(404, "E_PICK_NOT_FOUND"), refused},
       {false, false, true},
       1,
       0},
      {"a reply that does not match never counts",
       times(Reply::json({{"receipt_id", 5}}), 18),
       {false, false, false},
       0,
       0},
      {"a success in between starts again",
       join({times(refused, 2), {accepted()}, times(refused, 2)}),
       {false, false, true, false, false},
       0,
       2},
      {"401 never counts",
       times(Reply::error(401, "E_DEVICE_TOKEN_INVALID"), 4),
       {false, false, false, false},
       0,
       0},
      {"429 never counts", times(Reply::error(429, "E_RATE_LIMITED"), 18), {false, false, false}, 0, 0},
      {"server errors never count", times(Reply::error(503, "E_INTERNAL"), 18), {false, false, false}, 0, 0},
      {"an unreachable backend never counts",
       times(Reply::close_connection(), 18),
       {false, false, false},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies left over from one case would answer the next one's calls, so the queue is emptied
    // first. The standing replies set up by the fixture are still needed afterwards for the park.
    fake_->clear_scripts();
    fake_->clear_requests();
    {
      auto state = app_->state->lock();
      // The count is kept by pick id and each case files for p1, so a remainder such as the 2 left
      // by the success case would make a later case park too early. The guard is confined to this
      // block so that it is released before file_receipt works on the same state.
      state->receipt_refusals.clear();
      state->notices.clear();
    }
    for (const auto& r : c.replies) fake_->script("POST", path("worker-receipt"), r);
    std::vector<bool> got;
    for (std::size_t i = 0; i < c.call_ok.size(); ++i) {
      auto r = file_receipt(*app_, make_pick("p1", "Acme"),
                            with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt);
      got.push_back(r.has_value());
      if (!r) {
        // rfind with position 0 tests for a prefix. The same wording comes back for each kind of
        // failure, an unreachable backend included, so the text alone does not tell whether the
        // refusal was counted.
        EXPECT_EQ(r.error().rfind("receipt refused: E_", 0), 0u) << r.error();
      }
    }
    EXPECT_EQ(got, c.call_ok);
    const auto parks = fake_->requests_to("POST", path("worker-hold/park"));
    ASSERT_EQ(parks.size(), c.parks);
    auto state = app_->state->lock();
    // find is used because operator[] would add an entry with a zero. An absent entry and a count
    // of zero mean the same here.
    const auto it = state->receipt_refusals.find("p1");
    EXPECT_EQ(it == state->receipt_refusals.end() ? 0u : it->second, c.count_left);
    if (c.parks == 1) {
      EXPECT_EQ(parks[0].json()["park_reason"], "engine_error");
      // The park carries the reason of the last refusal, not of the first: in the mixed case the
      // calls were answered 400, 404 and 409, and it is the 409's code and message that appear
      // here and in the log.
      EXPECT_EQ(parks[0].json()["blocked_reason"], "E_CONFLICT: already filed elsewhere");
      ASSERT_EQ(state->notices.size(), 1u);
      EXPECT_EQ(state->notices[0].kind, NoticeKind::failed_receipt);
      EXPECT_EQ(state->notices[0].detail, "Acme refused the receipt 3 times. It's parked so you can look.");
      EXPECT_TRUE(
          logs_.contains("receipt for Acme refused 3 times (E_CONFLICT: already filed elsewhere); "
                         "parking engine_error"));
    } else {
      EXPECT_TRUE(state->notices.empty());
    }
  }
}

TEST_F(Receipts, APendedReceiptIsCountedShownAndReported) {
  // `sent` counts the requests of one call and `kept` the entries on disk afterwards. Both are 1
  // even for the report that is plain text, because an unusable report is no ground for dropping a
  // receipt whose form was submitted.
  struct Case {
    std::string name;
    std::string engine;
    std::size_t sent;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"the backend refuses", R"({"outcome":"submitted_confirmed"})", 1, 1},
      // The click went out: the receipt is kept and sent with what is known.
      {"the engine gave no object", R"("submitted")", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kept list and the finished count outlast a case, so both are reset; otherwise the second
    // case would find the first one's entry and a count of 2.
    fs::remove(pending_receipts_path());
    fake_->clear_requests();
    app_->state->lock()->finished_count = 0;
    fake_->script("POST", path("worker-receipt"), Reply::error(400, "E_BAD_RECEIPT"));
    file_receipt_or_pend(*app_, make_held("p1", "h1", "Acme"), with_engine(c.engine));
    EXPECT_EQ(receipts().size(), c.sent);
    EXPECT_EQ(load_pending_receipts().size(), c.kept);
    auto state = app_->state->lock();
    // The form counts as finished even though the backend did not take the receipt, because the
    // count follows the submission and not the filing. The row says the same: sent, with the
    // receipt still to come.
    EXPECT_EQ(state->finished_count, 1u);
    EXPECT_EQ(state->error_code, "E_RECEIPT_REFUSED");
    EXPECT_EQ(state->today_rows.front().text, "Sent, receipt pending · Acme");
    EXPECT_EQ(state->today_rows.front().mark, LogMark::receipt);
  }
  const auto errors = lines(log::Level::Error);
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Acme was submitted but its receipt was refused: receipt refused: E_BAD_RECEIPT"),
            errors.end());
  // The last receipt sent is the one of the second case. Its report was a bare string, so the body
  // was built from the worker's own members with the outcome set to unknown, and not to the word
  // "submitted" the engine gave.
  EXPECT_EQ(fake::Json::parse(receipts().back().body).at("outcome"), "submitted_unknown");
}

// The deepest report the engine's reader takes is kept and read back with the other kept receipts.
TEST_F(Receipts, AReceiptAsDeepAsTheEngineMayAnswerIsKeptWithTheOthers) {
  // Wraps the number 1 in `depth` arrays and puts it inside the engine's report; depth 2 gives
  // "deep":[[1]]. The line, its result and the engine object add three levels around that, closed
  // by the three braces at the end.
  auto line_with_depth = [](int depth) {
    std::string nested = "1";
    for (int i = 0; i < depth; ++i) nested = "[" + nested + "]";
    return R"({"id":"c1","type":"result","result":{"resume":{},"engine":{"outcome":"submitted_confirmed","deep":)" +
           nested + "}}}";
  };
  // The limit is found by trying one level more until parse_event refuses, so the test follows the
  // reader if its limit changes. It relies on there being a limit: with none the loop would not
  // end.
  int deepest = 0;
  while (parse_event(line_with_depth(deepest + 1))) ++deepest;
  // Guards the probe itself: a line that is malformed for some other reason would be refused at
  // once and leave 0, and the test would then pass without any depth in it.
  ASSERT_GT(deepest, 100);
  auto event = parse_event(line_with_depth(deepest));
  auto deep = read_run_outcome(*event->result);
  ASSERT_TRUE(deep) << deep.error().message;

  // Two refusals, one for each of the calls below, since a 400 is not retried within a call.
  fake_->script("POST", path("worker-receipt"), Reply::error(400, "E_BAD_RECEIPT"), 2);
  ASSERT_FALSE(file_receipt(*app_, make_pick("p1", "Acme"),
                            with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt));
  // The deep receipt joins a list that already holds p1. Both share one file, so if the deep one
  // could be written but not read back, p1 would be lost with it.
  ASSERT_FALSE(file_receipt(*app_, make_pick("p2", "Bolt"), *deep, "h2", std::nullopt));
  const auto kept = load_pending_receipts();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].pick.pick_id, "p1");
  EXPECT_EQ(kept[1].pick.pick_id, "p2");
  EXPECT_EQ(kept[1].body.at("outcome"), "submitted_confirmed");
}

// An entry that cannot be read is set aside with the file; the others are kept and still sent.
TEST_F(Receipts, AnUnreadableKeptEntryNeverCostsTheOthers) {
  fake_->script("POST", path("worker-receipt"), Reply::error(400, "E_BAD_RECEIPT"));
  ASSERT_FALSE(file_receipt(*app_, make_pick("p1", "Acme"),
                            with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt));
  // The entry is added to the text of the file, just before the closing bracket: [A] becomes
  // [A,B]. The file stays valid JSON, so what the reader meets is one bad entry and not a broken
  // file. The check on the last character makes sure the insertion lands inside the list.
  std::string text = *read_file(pending_receipts_path());
  ASSERT_EQ(text.back(), ']');
  text.insert(text.size() - 1, R"(,{"pick":{"pick_id":"p9"},"body":{"outcome":"x"}})");
  { std::ofstream(pending_receipts_path(), std::ios::binary) << text; }

  const auto kept = load_pending_receipts();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].pick.pick_id, "p1");
  // The file as it was is kept aside, and the readable entry stays where it was.
  std::size_t aside = 0;
  // The name of the copy has a varying tail, so it is matched by its beginning. The entries are
  // counted, not just looked for, because one load should set the file aside once.
  for (const auto& entry : fs::directory_iterator(pending_receipts_path().parent_path())) {
    if (entry.path().filename().string().starts_with("pending_receipts.json.bad-")) ++aside;
  }
  EXPECT_EQ(aside, 1u);
  // The first load already moved the damaged file away, so this second one reads what was written
  // in its place and proves that p1 was put back on disk and not merely returned.
  EXPECT_EQ(load_pending_receipts().size(), 1u);

  fake_->script("POST", path("worker-receipt"), accepted());
  retry_pending_receipts(*app_);
  EXPECT_TRUE(load_pending_receipts().empty());
}

// A kill between writing one kept request and dropping the one it replaces leaves both for the next start,
// which sends one: a fill's trace park gives way to the receipt kept as its submit went out, and a kept
// receipt to the park that replaced it (the page was lost in the submit). A pick never gets both.
TEST_F(Receipts, AfterAKillBetweenAReceiptAndAParkOnlyTheLaterIsSent) {
  app_->state->lock()->shutting_down = true;  // kept, not sent: what a kill leaves behind
  // The order of the calls is the point of the set-up: p1 gets its park first and its receipt
  // second, p2 its receipt first and its park second. Which request wins later depends on that
  // order and not on its kind.
  park_engine_error(*app_->state, make_pick("p1", "Acme"), kWorkerStoppedBeforeHeld, clock_);
  release_submit_trace(keep_submit_trace(*app_, make_pick("p1", "Acme"), std::nullopt)->key);
  release_submit_trace(keep_submit_trace(*app_, make_pick("p2", "Globex"), std::nullopt)->key);
  park_engine_error(*app_->state, make_pick("p2", "Globex"), kPageLostBeforeSubmit, clock_);
  app_->state->lock()->shutting_down = false;
  // Makes sure both picks really hold both requests before the retry; if keeping one had already
  // dropped the other, the rest would pass without showing anything.
  ASSERT_EQ(load_pending_receipts().size(), 2u);
  ASSERT_EQ(picks_with_kept_parks(), (TextSet{"p1", "p2"}));

  // A count of -1 lets the reply serve as many requests as come. A wrongly sent second receipt
  // would thus be accepted too and show up in the size check, instead of failing for want of a
  // reply.
  fake_->script("POST", path("worker-receipt"), accepted(), -1);
  retry_pending_receipts(*app_);
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_EQ(receipts()[0].json().at("pick_id"), "p1");
  // The park went out in the same pass: retry_pending_receipts also settles the kept parks of
  // picks that have both, so the two lists end up empty together.
  const auto parks = fake_->requests_to("POST", path("worker-hold/park"));
  ASSERT_EQ(parks.size(), 1u);
  EXPECT_EQ(parks[0].json().at("pick_id"), "p2");
  EXPECT_TRUE(load_pending_receipts().empty());
  EXPECT_TRUE(picks_with_kept_parks().empty());
}

TEST_F(Receipts, AReportThatIsNotAnObjectIsFiledAsSentUnknown) {
  fake_->script("POST", path("worker-receipt"), accepted());
  ASSERT_TRUE(file_receipt(*app_, make_pick("p1", "Acme"), with_engine("[1]"), "h1", std::nullopt));
  ASSERT_EQ(receipts().size(), 1u);
  const auto body = fake::Json::parse(receipts().front().body);
  EXPECT_EQ(body.at("outcome"), "submitted_unknown");
  EXPECT_EQ(body.at("pick_id"), "p1");
  EXPECT_EQ(body.at("hold_id"), "h1");
  EXPECT_TRUE(load_pending_receipts().empty());
  // The row follows the outcome that was filed and not the raw report: engine_outcome reads "[1]"
  // as "error", which would be labelled "Not submitted" and contradict the receipt.
  EXPECT_EQ(row_texts().front(), "Sent, no confirmation shown · Acme");
}

TEST_F(Receipts, APendedReceiptHoldingAWallNamesIt) {
  fake_->script("POST", path("worker-receipt"), accepted());
  RunOutcome o = with_engine(R"({"outcome":"submitted_confirmed"})");
  // file_receipt_or_pend has no parameter for the wall, unlike file_receipt. It takes it from the
  // park reason in the outcome, and from there it reaches both the body and the row.
  o.park = ParkInfo{};
  o.park->park_reason = "captcha";
  file_receipt_or_pend(*app_, make_held("p1", "h1", "Acme"), o);
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_EQ(receipts()[0].json()["post_click_wall"], "captcha");
  EXPECT_EQ(row_texts().front(), "Needs a human check · Acme");
}

TEST_F(Receipts, AKeptReceiptIsSentAgainWithItsKeyAfterARestart) {
  // Six is the number of attempts one call makes on a dropped connection, so the call uses up the
  // script and gives up, and no reply is left over for the worker made below.
  fake_->script("POST", path("worker-receipt"), Reply::close_connection(), 6);
  ASSERT_FALSE(file_receipt(*app_, make_pick("p1", "Acme"),
                            with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt));
  const std::string first = receipts().back().body;
  ASSERT_EQ(load_pending_receipts().size(), 1u) << "kept on disk";

  // The new app starts with fresh state in memory, so the body compared below can only have come
  // from the file.
  make_app();  // a new worker over the same data directory
  fake_->clear_requests();
  fake_->script("POST", path("worker-receipt"), Reply::error(503, "E_INTERNAL"), 6);
  retry_pending_receipts(*app_);
  // The first pass after a start sends at once, without waiting for the pause. The bodies are
  // equal to the last byte, which covers the key: this is how the backend can tell a repeated
  // receipt from a second one.
  ASSERT_EQ(receipts().size(), 6u);
  for (const auto& r : receipts()) EXPECT_EQ(r.body, first);
  EXPECT_EQ(load_pending_receipts().size(), 1u);

  fake_->clear_requests();
  fake_->script("POST", path("worker-receipt"), accepted("r-late"));
  retry_pending_receipts(*app_);
  EXPECT_TRUE(receipts().empty()) << "not again before its pause";
  // The pause runs from the last failed pass. One full interval is enough, so the boundary itself
  // counts as due.
  clock_.advance(timings_.pending_receipt_retry);
  retry_pending_receipts(*app_);
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_EQ(receipts()[0].body, first);
  EXPECT_TRUE(load_pending_receipts().empty());
  EXPECT_TRUE(logs_.contains("kept receipt r-late for Acme was filed"));

  fake_->clear_requests();
  clock_.advance(timings_.pending_receipt_retry);
  retry_pending_receipts(*app_);
  EXPECT_TRUE(receipts().empty()) << "a filed receipt is never sent again";
}

TEST_F(Receipts, KeptRefusalsCountAcrossRetriesAndTheThirdParks) {
  // One refusal for the first call and one for each of the two passes. Direct filing and retries
  // add to the same count, so the third park comes after 1 + 2 attempts.
  fake_->script("POST", path("worker-receipt"), Reply::error(422, "E_INVALID"), 3);
  ASSERT_FALSE(file_receipt(*app_, make_pick("p1", "Acme"),
                            with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt));
  // This pass needs no step of the clock, because the pause starts with a retry pass and not with
  // the first failed filing. The next pass does need one.
  retry_pending_receipts(*app_);
  EXPECT_EQ(load_pending_receipts().size(), 1u);
  EXPECT_EQ(app_->state->lock()->receipt_refusals["p1"], 2u);
  clock_.advance(timings_.pending_receipt_retry);
  retry_pending_receipts(*app_);

  const auto sent = receipts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, sent[2].body);
  EXPECT_EQ(fake_->count("POST", path("worker-hold/park")), 1u);
  // The park takes the receipt's place: the kept entry and the count both go, so no fourth attempt
  // follows.
  EXPECT_TRUE(load_pending_receipts().empty());
  EXPECT_FALSE(app_->state->lock()->receipt_refusals.contains("p1"));
}

TEST_F(Receipts, AnUnreadableKeptListIsMovedAsideNotOverwritten) {
  fs::create_directories(pending_receipts_path().parent_path());
  // The pick id is a number where text is expected, so the only entry is unreadable and the load
  // returns an empty list. The test then has to tell that apart from a list that was empty to
  // begin with, which the copy set aside does.
  std::ofstream(pending_receipts_path()) << R"([{"pick":{"pick_id":1},"body":{}}])";
  EXPECT_TRUE(load_pending_receipts().empty());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(pending_receipts_path().parent_path())) {
    aside |= e.path().filename().string().starts_with("pending_receipts.json.bad-");
  }
  EXPECT_TRUE(aside);
  // Keeping a new receipt writes the list again. The damaged file must be out of the way by then,
  // or this write would replace it. The new list holds p2 alone.
  fake_->script("POST", path("worker-receipt"), Reply::error(503, "E_INTERNAL"), 6);
  ASSERT_FALSE(file_receipt(*app_, make_pick("p2"), with_engine(R"({"outcome":"submitted_confirmed"})"), "h2",
                            std::nullopt));
  const auto kept = load_pending_receipts();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].pick.pick_id, "p2");
}

// What holds a pended receipt back is said as what it is: only a refusal is logged as one, and only a refusal
// is reported as the worker's error.
TEST_F(Receipts, APendedReceiptSaysWhatHoldsItBack) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // every attempt's; none: the disk is full
    log::Level level;
    std::string line;
  };
  // The level goes with the cause: Error for the refusal, Warn for the three that pass on their
  // own. In the first three the receipt was sent and is on disk; with a full disk it could not be
  // kept, and it is held back from the backend until it is.
  const std::vector<Case> cases = {
      {"the backend refuses it", Reply::error(409, "E_BAD_RECEIPT"), log::Level::Error,
       "Acme was submitted but its receipt was refused: receipt refused: E_BAD_RECEIPT"},
      {"the backend is out of reach", Reply::close_connection(), log::Level::Warn,
       "Acme was submitted; its receipt waits for the backend (E_UNREACHABLE) and is sent again"},
      {"the backend is in trouble", Reply::error(503, "E_BUSY"), log::Level::Warn,
       "Acme was submitted; its receipt waits for the backend (E_BUSY) and is sent again"},
      {"the disk is full", std::nullopt, log::Level::Warn,
       "Acme was submitted; its receipt waits for the disk: it is sent once it is kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pending_receipts_path());
    // Each case leaves a standing reply, log lines and perhaps an error code behind. The first one
    // sets the error code, so without the reset the others would seem to be refused as well, and
    // its Error line would fail the check that nothing was refused.
    fake_->clear_scripts();
    logs_.clear();
    app_->state->lock()->error_code.reset();
    if (c.reply) fake_->script("POST", path("worker-receipt"), *c.reply, -1);
    // The write fault is set globally and outlives the block that sets it. The destructor clears
    // it at the end of each pass, also when the pass is left early, so it cannot reach the next
    // case or another test.
    struct FaultEnds {
      ~FaultEnds() { set_write_fault({}); }
    } fault_ends;
    if (!c.reply) {
      set_write_fault([](const fs::path& target, std::string_view) {
        // The hook returns an error number for one file and 0, meaning the write goes ahead, for
        // the rest. The worker's other files stay writable, so what is tested is the loss of the
        // kept list alone.
        return target.filename() == "pending_receipts.json" ? ENOSPC : 0;
      });
    }
    file_receipt_or_pend(*app_, make_held("p1", "h1", "Acme"),
                         with_engine(R"({"outcome":"submitted_confirmed"})"));
    const auto said = lines(c.level);
    EXPECT_NE(std::find(said.begin(), said.end(), c.line), said.end());
    const bool refused = c.level == log::Level::Error;
    if (!refused) {
      EXPECT_TRUE(lines(log::Level::Error).empty()) << "nothing refused it";
    }
    // The error code is shown as the worker's own trouble, so waiting for the backend or the disk
    // must not set it. The row below is the same in all four cases: for the user the form was sent
    // either way.
    EXPECT_EQ(app_->state->lock()->error_code.has_value(), refused);
    EXPECT_EQ(row_texts().front(), "Sent, receipt pending · Acme");
  }
}

// The backend answers a receipt it had already (its reply lost on the way) with that receipt: the log says
// it is the earlier one, not a new one, and the pick goes on the record of submitted picks.
TEST_F(Receipts, AReplayedReceiptIsLoggedAsTheBackendsEarlierOne) {
  // `replayed` is what sets this reply apart; the receipt id has the same form as in an ordinary
  // one. The call still succeeds, because the backend does hold the receipt.
  fake::Json replayed = {{"receipt_id", "r-first"}, {"replayed", true}};
  fake_->script("POST", path("worker-receipt"), Reply::json(replayed));
  ASSERT_TRUE(file_receipt(*app_, make_pick("p1", "Acme"),
                           with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt));
  EXPECT_TRUE(
      logs_.contains("receipt for Acme was filed already: the backend answered with its earlier receipt "
                     "r-first (replayed)"));
  EXPECT_FALSE(logs_.contains("receipt r-first for Acme")) << "not an ordinary new receipt";
  const auto recorded = submitted_pick("p1");
  ASSERT_TRUE(recorded.has_value());
  // The earlier receipt's id goes on the record, since that is the one the backend knows this
  // submission by.
  EXPECT_EQ(recorded->receipt_id, std::optional<std::string>("r-first"));
  EXPECT_TRUE(submit_went_out("p1"));

  // The same from a kept receipt sent again after a restart.
  fake_->script("POST", path("worker-receipt"), Reply::close_connection(), 6);
  ASSERT_FALSE(file_receipt(*app_, make_pick("p2", "Bolt"),
                            with_engine(R"({"outcome":"submitted_confirmed"})"), "h2", std::nullopt));
  make_app();
  fake_->script("POST", path("worker-receipt"), Reply::json({{"receipt_id", "r-2"}, {"replayed", true}}));
  retry_pending_receipts(*app_);
  EXPECT_TRUE(
      logs_.contains("kept receipt for Bolt was filed already: the backend answered with its earlier receipt "
                     "r-2 (replayed)"));
  EXPECT_TRUE(load_pending_receipts().empty());
  // value_or turns an absent record into one without an id, so the check fails with a readable
  // mismatch instead of dereferencing an empty optional.
  EXPECT_EQ(submitted_pick("p2").value_or(SubmittedPick{}).receipt_id, std::optional<std::string>("r-2"));
}

// The record of submitted picks is on disk before the receipt leaves the kept receipts: while it cannot be
// written the receipt stays kept, and is sent again once it can.
TEST_F(Receipts, AReceiptStaysKeptUntilItsPickIsOnTheRecord) {
  struct FaultEnds {
    ~FaultEnds() { set_write_fault({}); }
  } fault_ends;
  set_write_fault([](const fs::path& target, std::string_view) {
    // Only the record of submitted picks fails to write. The list of kept receipts is still
    // writable, so the receipt staying there is a decision of the worker and not a side effect of
    // the fault.
    return target.filename() == "submitted_picks.json" ? ENOSPC : 0;
  });
  fake_->script("POST", path("worker-receipt"), accepted("r-1"), -1);
  // The call returns success because the backend accepted the receipt. The trouble is local, and
  // it shows only in the entry that stays kept.
  ASSERT_TRUE(file_receipt(*app_, make_pick("p1", "Acme"),
                           with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt));
  EXPECT_EQ(load_pending_receipts().size(), 1u);
  EXPECT_FALSE(submitted_pick("p1").has_value());

  set_write_fault({});
  clock_.advance(timings_.pending_receipt_retry);
  retry_pending_receipts(*app_);
  EXPECT_TRUE(load_pending_receipts().empty());
  EXPECT_TRUE(submitted_pick("p1").has_value());
  // The backend saw the receipt twice. With the same key both times it can answer the second with
  // the first one's result, which makes it harmless to send again after a failed record.
  EXPECT_EQ(keys_of_receipts().size(), 1u) << "sent again with its one key";
}

// A kept receipt goes only to the account that pulled its pick; with another account paired it waits, said
// once, and stays kept. One kept before the account was written goes to whichever is paired.
TEST_F(Receipts, AKeptReceiptWaitsForTheAccountThatPulledItsPick) {
  // The account is written into the entry when the receipt is kept, so it names the one paired at
  // that time and not the one paired when the receipt is finally sent.
  app_->state->lock()->config.account_id = "acct-1";
  fake_->script("POST", path("worker-receipt"), Reply::close_connection(), 6);
  ASSERT_FALSE(file_receipt(*app_, make_pick("p1", "Acme"),
                            with_engine(R"({"outcome":"submitted_confirmed"})"), "h1", std::nullopt));
  ASSERT_EQ(load_pending_receipts().size(), 1u);
  EXPECT_EQ(load_pending_receipts()[0].account_id, std::optional<std::string>("acct-1"));

  make_app();
  app_->state->lock()->config.account_id = "acct-2";
  fake_->clear_requests();
  fake_->script("POST", path("worker-receipt"), accepted("r-1"), -1);
  // Two passes, each a full pause after the last, so that the receipt is due both times. It is
  // held back by the account alone, and the second pass shows that the log line is not repeated.
  for (int pass = 0; pass < 2; ++pass) {
    clock_.advance(timings_.pending_receipt_retry);
    retry_pending_receipts(*app_);
  }
  EXPECT_TRUE(receipts().empty());
  EXPECT_EQ(load_pending_receipts().size(), 1u);
  EXPECT_EQ(logs_.count("the kept receipt for Acme waits: its pick was pulled under another account than the "
                        "one paired"),
            1);

  // Pairing the first account again is enough to let the receipt go; waiting neither used it up
  // nor marked it as failed.
  app_->state->lock()->config.account_id = "acct-1";
  clock_.advance(timings_.pending_receipt_retry);
  retry_pending_receipts(*app_);
  EXPECT_EQ(receipts().size(), 1u);
  EXPECT_TRUE(load_pending_receipts().empty());
}

// A pick whose receipt was filed, offered again: the backend's offers of the picks (`mode` each), the ids
// then queued and those acknowledged as applied for before.
struct OfferedAgain {
  std::vector<std::string> queued;
  std::vector<std::string> acked;
};

class ReceiptsThenAPull : public Receipts {
 protected:
  // Each pair is a pick id and the mode it is offered in. The helper plays one full pull against
  // scripted replies and reports what the worker did with the offer.
  OfferedAgain offer_again(const std::vector<std::pair<std::string, std::string>>& picks) {
    fake::Json offered = fake::Json::array();
    std::vector<std::string> ids;
    for (const auto& [id, mode] : picks) {
      offered.push_back(fake::MainRoad::demo_pick(id, "Acme", mode));
      ids.push_back(id);
    }
    fake_->clear_requests();
    fake_->clear_scripts();
    // The pull and the acknowledgement use the same path, so the two replies are scripted in the
    // order they are asked for: first the picks, then the answer to the ack.
    fake_->script("POST", path("worker-queue"),
                  Reply::json({{"picks", offered}, {"server_now", "2027-01-15T08:00:00Z"}}));
    fake_->script(
        "POST", path("worker-queue"),
        Reply::json(
            {{"acked", ids}, {"unknown", fake::Json::array()}, {"server_now", "2027-01-15T08:00:00Z"}}));
    // A new loop for each call, so nothing remembered from an earlier pull decides about this one.
    // The queue is emptied below for the same reason: p1 and p2 are offered twice in the last
    // test.
    PullLoop loop;
    pull_once(*app_, loop);
    OfferedAgain out;
    {
      auto state = app_->state->lock();
      for (const QueuedPick& q : state->pick_queue) out.queued.push_back(q.pick.pick_id);
      state->pick_queue.clear();
    }
    for (const auto& r : fake_->requests_to("POST", path("worker-queue"))) {
      const fake::Json body = r.json();
      // The pull itself is recorded under the same path and is told from an ack by its action. The
      // ids are read from the worker's request, because the scripted reply lists all the offered
      // ids whether they were asked for or not.
      if (body.value("action", "") == "ack")
        for (const auto& id : body["pick_ids"]) out.acked.push_back(id.get<std::string>());
    }
    // Only the acknowledged ids are sorted, as their order carries no meaning. The queue keeps its
    // order, so a comparison with it also checks that picks are queued as offered.
    std::sort(out.acked.begin(), out.acked.end());
    return out;
  }
};

// Offered again after its receipt, a pick is turned away (acknowledged, not filled) only when filling it
// again could send a second application: the engine was asked to submit its form and the outcome does not
// say that nothing went out. The outcome of a fill that ended before any submit never turns it away, nor
// does one of a submit that sent nothing; the same holds for a receipt filed from the kept ones after a
// restart.
TEST_F(ReceiptsThenAPull, APickOfferedAgainIsFilledUnlessItsFormMayHaveGoneOut) {
  struct Case {
    std::optional<std::string> outcome;  // none: the report has no outcome
    bool may_have_gone_out;
  };
  // When in doubt the answer is true: a report without an outcome and an engine error cannot show
  // that nothing was sent. The six that are false name an end at which no application went out.
  const std::vector<Case> cases = {
      {"submitted_confirmed", true},
      {"submitted_confirmed_after_code", true},
      {"submitted_confirmed_after_repair", true},
      {"submitted_unknown", true},
      {"click_noop", true},
      {"revert_detected", true},
      {"bounced_validation", true},
      {"validator_rejected_after_repair", true},
      {"challenge_blocked_post_click", true},
      {"submit_rejected_spam", true},
      {"submit_rejected_validation", true},
      {"submit_rejected_captcha_score", true},
      {"engine_error", true},
      {std::nullopt, true},
      {"hold_expired", false},
      {"hold_abandoned", false},
      {"gate_failed_pre_click", false},
      {"code_blocked", false},
      {"posting_gone", false},
      {"posting_redirected_embedded", false},
  };
  // Two questions with two answers each: was the submit asked for, and was the receipt filed at
  // once or from the kept list after a restart. Each outcome goes down all four roads.
  enum class Road { submitted, filled_only, submitted_kept, filled_only_kept };
  for (const Road road : {Road::submitted, Road::filled_only, Road::submitted_kept, Road::filled_only_kept}) {
    const bool submit = road == Road::submitted || road == Road::submitted_kept;
    const bool kept = road == Road::submitted_kept || road == Road::filled_only_kept;
    std::vector<std::pair<std::string, std::string>> offered;
    std::vector<std::string> refilled;
    std::vector<std::string> turned_away;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // The id holds the road and the position of the case, so "p2-3" is submitted_unknown on the
      // submitted_kept road. The record of submitted picks outlasts a road, so an id used twice
      // would be turned away because of the earlier road.
      const std::string id = fmt::format("p{}-{}", static_cast<int>(road), i);
      const RunOutcome outcome =
          with_engine(c.outcome ? fake::Json{{"outcome", *c.outcome}}.dump() : std::string("{}"));
      // A dropped connection is tried six times within a call, so six are scripted to leave the
      // receipt kept; an acceptance needs one. Any other count would shift the replies for the
      // cases that follow.
      fake_->script("POST", path("worker-receipt"), kept ? Reply::close_connection() : accepted(),
                    kept ? 6 : 1);
      // An approved hold's submit names its hold; a fill that ended without one names neither.
      const auto filed =
          file_receipt(*app_, make_pick(id, "Acme"), outcome,
                       submit ? std::optional<std::string>("h-" + id) : std::nullopt, std::nullopt);
      // A check on the set-up: if a receipt meant to be kept were filed at once, the restart road
      // would test nothing new.
      ASSERT_EQ(filed.has_value(), !kept) << id;
      offered.emplace_back(id, "fill");
      (submit && c.may_have_gone_out ? turned_away : refilled).push_back(id);
    }
    if (kept) {
      // With the state in memory gone, what turns a pick away afterwards has to come from disk:
      // from the kept receipt, which still has to show whether a submit was asked for, and from
      // the record written as it is filed.
      make_app();
      fake_->script("POST", path("worker-receipt"), accepted(), -1);
      clock_.advance(timings_.pending_receipt_retry);
      // One pass files all twenty kept receipts, so the reply must serve an unlimited number of
      // requests. The script is cleared afterwards because it would otherwise stay in force.
      retry_pending_receipts(*app_);
      fake_->clear_scripts();
      ASSERT_TRUE(load_pending_receipts().empty());
    }
    SCOPED_TRACE(::testing::Message() << "road " << static_cast<int>(road));
    const OfferedAgain again = offer_again(offered);
    // Sorted as text to match the ids from offer_again: "p0-10" comes before "p0-2". On the two
    // roads without a submit this list is empty and every pick is expected in the queue.
    std::sort(turned_away.begin(), turned_away.end());
    EXPECT_EQ(again.queued, refilled);
    EXPECT_EQ(again.acked, turned_away);
  }
}

// "Open it here" on the row of a form parked after its third receipt refusal, or of an earlier hand-off:
// the hand-off pick the backend sends is queued (and, as every hand-off, not acknowledged), while the same
// pick offered to be filled again is still turned away.
TEST_F(ReceiptsThenAPull, OpenItHereIsNeverTurnedAwayByTheRecordOfSubmittedPicks) {
  // Three refusals for three calls, the last of which parks. The pick is on the record all the
  // same, since its form was submitted even though the backend did not accept the receipt.
  fake_->script("POST", path("worker-receipt"), Reply::error(409, "E_CONFLICT", "already filed elsewhere"),
                3);
  for (int i = 0; i < 3; ++i) {
    (void)file_receipt(*app_, make_pick("p1", "Acme"), with_engine(R"({"outcome":"submitted_confirmed"})"),
                       "h1", std::nullopt);
  }
  ASSERT_EQ(fake_->requests_to("POST", path("worker-hold/park")).size(), 1u);
  // The reply to a hand-off receipt is scripted without a receipt id, so the record checked below
  // for p2 does not depend on one.
  fake_->script("POST", path("worker-receipt"), Reply::json({{"ok", true}}));
  file_handoff_receipt(with_engine(R"({"outcome":"handed_off"})"), *app_->state, make_pick("p2", "Bolt"), 0,
                       clock_);
  // Its window was closed long ago: the slot is released and the recent hand-off pruned.
  app_->state->lock()->handoff_slots.clear();
  ASSERT_TRUE(submitted_pick("p1").has_value());
  ASSERT_TRUE(submitted_pick("p2").has_value());

  // The same two picks are offered to the same app twice, and only the mode differs. The record
  // turns both away here, which shows that the mode is what lets them through in the next offer.
  const OfferedAgain filled = offer_again({{"p1", "fill"}, {"p2", "fill"}});
  EXPECT_TRUE(filled.queued.empty());
  EXPECT_EQ(filled.acked, (std::vector<std::string>{"p1", "p2"}));

  const OfferedAgain opened = offer_again({{"p1", "handoff"}, {"p2", "handoff"}});
  EXPECT_EQ(opened.queued, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(opened.acked.empty());
}

}  // namespace
}  // namespace sorvin
