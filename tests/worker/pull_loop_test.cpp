// The pull loop: capacity, admission, wake-ups, the failure classes with the server-trouble notice, what a
// good reply changes, and the follow-up work it starts one at a time.
#include "worker/pull_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "api/http.hpp"
#include "common/lock_check.hpp"
#include "hold_cache/held_picks.hpp"
#include "kit_files/kit_files.hpp"
#include "lockbox/lock_key.hpp"
#include "loop_fixture.hpp"
#include "support/lock_violations.hpp"
#include "worker/ack_loop.hpp"
#include "worker/device_token.hpp"
#include "worker/kit_folder.hpp"
#include "worker/needs_you.hpp"
#include "worker/park.hpp"
#include "worker/pull_follow_ups.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServerNow = "2027-01-15T08:00:30Z";  // 30 s ahead of the fake clock's start

fake::Json picks_reply(std::vector<fake::Json> picks = {}) {
  fake::Json reply = {{"picks", fake::Json::array()}, {"server_now", kServerNow}};
  for (auto& p : picks) reply["picks"].push_back(std::move(p));
  return reply;
}
HandoffSlot slot_of(std::string pick_id) {
  HandoffSlot slot;
  slot.pick_id = std::move(pick_id);
  return slot;
}
fake::Json demo(const std::string& id, const std::string& mode = "fill") {
  return fake::MainRoad::demo_pick(id, "Acme", mode);
}

class PullLoopTest : public test::LoopTest {
 protected:
  void reply(fake::Reply r, int times = 1) {
    fake_->script("POST", endpoint("worker-queue"), std::move(r), times);
  }
  void reply_json(const fake::Json& body) { reply(fake::Reply::json(body)); }
  std::vector<fake::Json> pull_bodies() {
    std::vector<fake::Json> out;
    for (const auto& r : fake_->requests_to("POST", endpoint("worker-queue"))) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    for (const QueuedPick& e : state()->pick_queue) out.push_back(e.pick.pick_id);
    return out;
  }
  void queue(const std::string& id, bool acked = false) {
    state()->pick_queue.push_back(QueuedPick{pick(id), clock_.steady_now(), acked});
  }
  PullLoop loop_;
};

TEST_F(PullLoopTest, CapacityFromTheClampedLimitLessWhatIsInFlight) {
  struct Case {
    std::uint64_t max_holds;
    int held, queued, refills;
    std::uint32_t capacity;
    PullWait wait;
  };
  const Case cases[] = {
      {7, 1, 2, 1, 1, PullWait::spacing},  // cap 5
      {2, 0, 0, 0, 2, PullWait::spacing},
      {2, 1, 0, 1, 0, PullWait::full},
      {2, 0, 3, 0, 0, PullWait::full},     // hand-offs took the queue past the cap
      {0, 0, 0, 0, 1, PullWait::spacing},  // at least one
      {std::numeric_limits<std::uint64_t>::max(), 0, 0, 0, 5, PullWait::spacing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_holds << "/" << c.held << "/" << c.queued << "/" << c.refills);
    Config config;
    config.max_holds = c.max_holds;
    make_app(true, config);
    {
      auto s = state();
      for (int i = 0; i < c.held; ++i) s->held_picks.emplace("h" + std::to_string(i), HeldPick{});
      for (int i = 0; i < c.queued; ++i)
        s->pick_queue.push_back(QueuedPick{pick("q" + std::to_string(i)), {}, false});
      for (int i = 0; i < c.refills; ++i) s->refills.push_back(RefillItem{});
      s->handoff_slots.push_back(HandoffSlot{});  // hand-off slots never count
    }
    reply_json(picks_reply());
    EXPECT_EQ(pull_once(*app_, loop_).wait, c.wait);
    EXPECT_EQ(pull_bodies().back().dump(),
              fmt::format(R"({{"max_wait_seconds":25,"capacity":{}}})", c.capacity));
  }
}

TEST_F(PullLoopTest, Admission) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> arrange;
    std::vector<fake::Json> picks;
    std::vector<std::string> queued;  // the whole queue afterwards
  };
  const auto full = [](AppState& s) { s.config.max_holds = 1, s.held_picks.emplace("x", HeldPick{}); };
  const Case cases[] = {
      {"new picks in reply order", [](AppState&) {}, {demo("p1"), demo("p2")}, {"p1", "p2"}},
      {"a queued pick is not queued twice",
       [this](AppState& s) {
         s.pick_queue.push_back({pick("p1"), {}, true});
       },
       {demo("p1"), demo("p2")},
       {"p1", "p2"}},
      {"a held pick",
       [this](AppState& s) { s.held_picks.emplace("p1", held("p1", "h1")); },
       {demo("p1")},
       {}},
      {"full: only hand-offs, past the cap",
       full,
       {demo("p1"), demo("o1", "handoff"), demo("o2", "handoff")},
       {"o1", "o2"}},
      {"a hand-off still in a slot",
       [](AppState& s) { s.handoff_slots.push_back(slot_of("o1")); },
       {demo("o1", "handoff")},
       {}},
      {"a hand-off opened lately",
       [this](AppState& s) { s.handoff_opened["o1"] = clock_.steady_now(); },
       {demo("o1", "handoff")},
       {}},
      {"an ordinary pick with a lately opened id",
       [this](AppState& s) { s.handoff_opened["o1"] = clock_.steady_now(); },
       {demo("o1")},
       {"o1"}},
      {"ids that are not plain",
       [](AppState&) {},
       {demo("../etc"), demo(""), demo("last-parked"), demo("ok")},
       {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(true);
    c.arrange(*state());
    reply_json(picks_reply(c.picks));
    pull_once(*app_, loop_);
    EXPECT_EQ(queued_ids(), c.queued);
  }
  EXPECT_EQ(logs_.count("a pulled pick was refused: its id is not a plain id"), 3);
  // The queued copy of a pick sent again keeps its acknowledgement.
  make_app(true);
  queue("p1", true);
  reply_json(picks_reply({demo("p1")}));
  pull_once(*app_, loop_);
  EXPECT_TRUE(state()->pick_queue.front().acked);
  // A pick whose form was submitted here, its receipt still kept for a later try, is not taken again.
  make_app(true);
  const fake::Json kept =
      fake::Json::array({{{"pick", demo("p1")}, {"body", {{"pick_id", "p1"}, {"idempotency_key", "k1"}}}}});
  std::ofstream(pending_receipts_path()) << kept.dump();
  reply_json(picks_reply({demo("p1"), demo("p2")}));
  pull_once(*app_, loop_);
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"p2"}));
}

// A kept receipt or park filed while the pull waits for its reply: the backend may have chosen the reply's
// picks before it took it, so the reply still offers the pick, and the pick is still settled here.
TEST_F(PullLoopTest, AKeptReceiptOrParkTakenWhileThePullWaitsStillKeepsItsPickOut) {
  for (const fs::path& kept : {pending_receipts_path(), kept_parks_path()}) {
    SCOPED_TRACE(kept.filename().string());
    make_app(true);
    std::ofstream(kept) << fake::Json::array({{{"pick", demo("p1")},
                                               {"body", {{"pick_id", "p1"}, {"idempotency_key", "k1"}}}}})
                               .dump();
    reply(fake::Reply::json(picks_reply({demo("p1"), demo("p2")})).held());
    std::thread pull([&] { pull_once(*app_, loop_); });
    const bool asked = fake_->wait_for_holding(1);
    fs::remove(kept);  // the backend took it meanwhile
    fake_->release_holds();
    pull.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{"p2"}));
  }
}

// What a pull hands over is on disk when the pull ends, before any acknowledgement cycle: a crash right
// after it loses no pick. A pick the queue did not take in (held here already) does not stay in the file;
// hand-offs have their own road and are not kept here.
TEST_F(PullLoopTest, ThePicksOfAReplyAreKeptOnDiskUnacknowledged) {
  state()->held_picks.emplace("p3", held("p3", "h3"));
  reply_json(picks_reply({demo("p1"), demo("p2", "handoff"), demo("p3")}));
  pull_once(*app_, loop_);
  const auto kept = fake::Json::parse(read_file(kept_queue_path()).value_or("null"), nullptr, false);
  ASSERT_TRUE(kept.is_array()) << kept.dump();
  std::vector<std::string> on_disk;
  for (const auto& entry : kept) {
    on_disk.push_back(entry["pick"].value("pick_id", "") + (entry["body"].value("acked", true) ? "+" : ""));
  }
  EXPECT_EQ(on_disk, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(PullLoopTest, AGoodReply) {
  {
    auto s = state();
    s->offline = true;
    s->error_code = "E_BUSY";
    s->engine_unavailable = true;  // only an engine that starts clears it
    s->resume_kit = {ResumeRendition{}};
  }
  fake::Json first = demo("p1");
  first["auto_mode"] = true;
  first["resume_renditions"] = fake::Json::array();
  reply_json(picks_reply({first}));
  pull_once(*app_, loop_);
  {
    auto s = state();
    EXPECT_FALSE(s->offline);
    EXPECT_FALSE(s->error_code);
    EXPECT_TRUE(s->engine_unavailable);
    EXPECT_TRUE(s->pulled_once);
    EXPECT_TRUE(s->auto_mode);
    EXPECT_EQ(server_now(*s, clock_), clock_.utc_now() + 30s);
    EXPECT_TRUE(s->resume_kit.empty());
  }
  EXPECT_EQ(read_file(temp_.data_dir() / "resumes.json").value_or("?"), "[]");

  // The first pick's resumes become the kit; a reply without picks, or with a bad clock, changes neither.
  reply_json(picks_reply({demo("p2")}));
  pull_once(*app_, loop_);
  ASSERT_EQ(state()->resume_kit.size(), 1u);
  fs::remove(temp_.data_dir() / "resumes.json");
  fake::Json no_picks = picks_reply();
  no_picks["server_now"] = "soon";
  reply_json(no_picks);
  pull_once(*app_, loop_);
  EXPECT_EQ(state()->resume_kit.size(), 1u);
  EXPECT_FALSE(fs::exists(temp_.data_dir() / "resumes.json"));
  EXPECT_EQ(server_now(*state(), clock_), clock_.utc_now() + 30s);
}

TEST_F(PullLoopTest, AHandoffWakesTheHandoffTaskAndLogsHowLongItTook) {
  struct Case {
    std::optional<std::chrono::milliseconds> asked_ago;
    const char* line;
  };
  const Case cases[] = {
      {119900ms,
       "hand-off pulled: the pull took 0 ms (wait 25 s, capacity 2), 119900 ms after the panel asked"},
      {120s, "hand-off pulled: the pull took 0 ms (wait 25 s, capacity 2)"},
      {std::nullopt, "hand-off pulled: the pull took 0 ms (wait 25 s, capacity 2)"},
  };
  for (const Case& c : cases) {
    make_app(true);
    if (c.asked_ago) {
      state()->handoff_asked_at = clock_.steady_now();
      clock_.advance(*c.asked_ago);
    }
    reply_json(picks_reply({demo("o1", "handoff")}));
    logs_.clear();
    pull_once(*app_, loop_);
    EXPECT_EQ(worker_lines(log::Level::Info), std::vector<std::string>{c.line});
    EXPECT_FALSE(state()->handoff_asked_at);
    EXPECT_TRUE(state()->handoff_wake->try_take());
  }
  // An ordinary pick wakes nobody.
  reply_json(picks_reply({demo("p1")}));
  pull_once(*app_, loop_);
  EXPECT_FALSE(state()->handoff_wake->try_take());
}

TEST_F(PullLoopTest, AWakeMakesExactlyOneZeroSecondPoll) {
  timings_.pull_full_wait = 0s;
  Config config;
  config.max_holds = 1;
  make_app(true, config);
  queue("q1");  // full
  state()->pull_wake->notify();
  state()->pull_wake->notify();  // two signals count once
  for (int i = 0; i < 3; ++i) {
    reply_json(picks_reply());
    const PullCycle cycle = pull_once(*app_, loop_);
    ASSERT_EQ(cycle.wait, PullWait::full);
    pull_wait(*app_, loop_, cycle, {});
  }
  std::vector<int> waits;
  for (const auto& b : pull_bodies()) waits.push_back(b["max_wait_seconds"].get<int>());
  EXPECT_EQ(waits, (std::vector<int>{25, 0, 25}));
}

// Paused or unpaired, nothing but a change of the state can let a pull through: the loop sleeps until the
// gate opens, however long that takes; a hand-off wake does not end the sleep.
TEST_F(PullLoopTest, PausedOrUnpairedSleepsWithoutARequestUntilTheGateOpens) {
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    make_app(paired);
    state()->paused = paired;
    const PullCycle cycle = pull_once(*app_, loop_);
    ASSERT_EQ(cycle.wait, PullWait::idle);
    EXPECT_TRUE(fake_->requests().empty());
    std::atomic<bool> done{false};
    std::jthread waiter([&] {
      pull_wait(*app_, loop_, cycle, {});
      done = true;
    });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    state()->pull_wake->notify();
    clock_.advance(timings_.pull_idle_wait * 100);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_FALSE(done.load());
    if (paired) {
      state()->paused = false;
    } else {
      state()->client.set_device_token(SecretString(std::string_view("sdt_test")));
    }
    waiter.join();
    EXPECT_FALSE(loop_.woken);
    EXPECT_TRUE(fake_->requests().empty());
    state()->pull_wake->try_take();
  }
}

TEST_F(PullLoopTest, RepliesThatComeAtOnceStillStartASecondApart) {
  reply_json(picks_reply());
  const PullCycle cycle = pull_once(*app_, loop_);
  ASSERT_EQ(cycle.wait, PullWait::spacing);
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    pull_wait(*app_, loop_, cycle, {});
    done = true;
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(999ms);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(done.load());
  clock_.advance(1ms);
  waiter.join();
  // A reply that took the whole second needs no wait.
  clock_.advance(2s);
  pull_wait(*app_, loop_, cycle, {});
}

TEST_F(PullLoopTest, FailureClasses) {
  struct Case {
    const char* name;
    fake::Reply reply;
    int times;
    std::optional<std::string> error_code;  // afterwards ("E_OLD" before)
    bool offline;
    bool trouble;
    const char* warn;
  };
  const Case cases[] = {
      {"unreachable", fake::Reply::close_connection(), 1, "E_OLD", true, false, nullptr},
      {"rate limited", fake::Reply::error(429, "E_RATE_LIMIT"), 1, "E_OLD", false, false, nullptr},
      {"refused", fake::Reply::error(400, "E_BAD_REQUEST"), 1, "E_BAD_REQUEST", false, false, nullptr},
      {"server error", fake::Reply::error(503, "E_BUSY"), 1, "E_BUSY", false, true,
       "pull failed (E_BUSY); an assignment from it is never acked and goes back to the queue when its lease "
       "runs out"},
      {"internal below 500", fake::Reply::error(400, "E_INTERNAL"), 1, "E_INTERNAL", false, true,
       "pull failed (E_INTERNAL); an assignment from it is never acked and goes back to the queue when its "
       "lease "
       "runs out"},
      {"no server_now", fake::Reply::json({{"picks", fake::Json::array()}}), 1, "E_INTERNAL", false, true,
       "pull failed (E_INTERNAL); an assignment from it is never acked and goes back to the queue when its "
       "lease "
       "runs out"},
      // Refused for its size, not read as an outage.
      {"a reply too big to read", fake::Reply::text(200, std::string(kMaxJsonReplyBytes + 1, ' ')), 1,
       "E_INTERNAL", false, true,
       "pull failed (E_INTERNAL); an assignment from it is never acked and goes back to the queue when its "
       "lease "
       "runs out"},
      {"a pick of the wrong kind", fake::Reply::json({{"picks", {7}}, {"server_now", kServerNow}}), 1,
       "E_INTERNAL", false, true,
       "pull failed (E_INTERNAL); an assignment from it is never acked and goes back to the queue when its "
       "lease "
       "runs out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(true);
    {
      auto s = state();
      s->error_code = "E_OLD";
      s->offline = false;
      s->pull_trouble_since = clock_.steady_now();
      s->pull_trouble_since_at = clock_.utc_now();
    }
    reply(c.reply, c.times);
    logs_.clear();
    EXPECT_EQ(pull_once(*app_, loop_).wait, PullWait::failure);
    auto s = state();
    EXPECT_EQ(s->error_code, c.error_code);
    EXPECT_EQ(s->offline, c.offline);
    EXPECT_EQ(s->pull_trouble_since.has_value(), c.trouble);
    EXPECT_EQ(s->pull_trouble_since_at.has_value(), c.trouble);
    EXPECT_TRUE(s->pick_queue.empty());
    std::vector<std::string> warns = worker_lines(log::Level::Warn);
    EXPECT_EQ(warns, c.warn ? std::vector<std::string>{c.warn} : std::vector<std::string>{});
  }
  EXPECT_EQ(logs_.count("pull lease busy"), 0);  // (cleared per case; the rate-limit case is checked above)
}

TEST_F(PullLoopTest, ARefusedTokenGoesToTheRecheck) {
  reply(fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID"));
  EXPECT_EQ(pull_once(*app_, loop_).wait, PullWait::failure);
  EXPECT_EQ(calls("worker-heartbeat"), 1u);
  EXPECT_TRUE(state()->paired());
  EXPECT_FALSE(state()->error_code);
}

// A pull on its way when the computer is unpaired (by the person, or after a refused token) may still land.
// The settings keep the old device id, yet it starts no lock-key pass: nothing reaches the credential store
// until the next pairing, and no lock code is shown.
TEST_F(PullLoopTest, APullThatLandsAfterAnUnpairStartsNoLockKeyPass) {
  for (bool by_person : {true, false}) {
    SCOPED_TRACE(by_person ? "unpaired by the person" : "unpaired after a refused token");
    make_app(true);
    state()->config.device_id = "dev-1";
    reply(fake::Reply::json(picks_reply()).held());
    std::thread pull([&] { pull_once(*app_, loop_); });
    ASSERT_TRUE(fake_->wait_for_holding(1));
    {
      auto s = state();
      unpair_device(*app_, *s, by_person);
    }
    const auto store_calls = store_->calls().size();
    const auto names = spawner_.names();
    fake_->release_holds();
    pull.join();

    const auto started = spawner_.names();
    EXPECT_EQ(std::count(started.begin(), started.end(), "lock-key"),
              std::count(names.begin(), names.end(), "lock-key"));
    if (std::count(started.begin(), started.end(), "lock-key") > 0) spawner_.take("lock-key")();
    EXPECT_EQ(store_->calls().size(), store_calls);
    EXPECT_EQ(lock_code_reply(*app_), Json(nullptr));
    // And the unpaired loop sends nothing more.
    fake_->clear_requests();
    EXPECT_EQ(pull_once(*app_, loop_).wait, PullWait::idle);
    EXPECT_EQ(calls("worker-queue"), 0u);
    fake_->clear_scripts();
  }
}

// The picks of a reply that lands after an unpair, or after a pairing with another token, were handed to the
// pairing that asked: none is kept or queued for the next pairing to fill, and none is acknowledged (the
// backend leases them out again).
TEST_F(PullLoopTest, AReplyThatLandsUnderAnotherPairingIsDroppedWhole) {
  struct Case {
    const char* name;
    std::function<void(App&, AppState&)> change;
  };
  const Case cases[] = {
      {"unpaired by the person", [](App& app, AppState& s) { unpair_device(app, s, true); }},
      {"unpaired after a refused token", [](App& app, AppState& s) { unpair_device(app, s, false); }},
      {"paired again with another token",
       [](App&, AppState& s) { s.client.set_device_token(SecretString(std::string_view("another-token"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(true);
    fs::remove(kept_queue_path());
    logs_.clear();
    fake::Json first = demo("p1");
    first["resume_renditions"] = fake::Json::array();
    reply(fake::Reply::json(picks_reply({first, demo("p2"), demo("h1", "handoff")})).held());
    std::thread pull([&] { pull_once(*app_, loop_); });
    const bool asked = fake_->wait_for_holding(1);
    {
      auto s = state();
      s->resume_kit = {ResumeRendition{}};
      c.change(*app_, *s);
    }
    fake_->release_holds();
    pull.join();
    ASSERT_TRUE(asked);

    EXPECT_TRUE(queued_ids().empty());
    EXPECT_EQ(state()->resume_kit.size(), 1u) << "the dropped reply's kit was taken";
    EXPECT_FALSE(state()->pulled_once);
    const auto kept = fake::Json::parse(read_file(kept_queue_path()).value_or("[]"), nullptr, false);
    EXPECT_EQ(kept, fake::Json::array()) << kept.dump();
    EXPECT_EQ(logs_.count("a pull's reply came after the pairing that asked for it ended"), 1);
    fake_->clear_requests();
    clock_.advance(1h);
    ack_cycle(*app_);
    EXPECT_EQ(calls("worker-queue"), 0u) << "a dropped pick was acknowledged";
    fake_->clear_scripts();
  }
}

TEST_F(PullLoopTest, ServerTroubleIsToldAfterAMinuteAndResolvedByTheNextGoodPull) {
  test::ScopedZone zone("UTC");
  const SteadyTime start = clock_.steady_now();
  auto fail_at = [&](std::chrono::seconds at) {
    clock_.advance(at - (clock_.steady_now() - start));
    reply(fake::Reply::error(500, "E_BUSY"));
    pull_once(*app_, loop_);
  };
  auto hiccups = [&] {
    auto s = state();
    return std::count_if(s->notices.begin(), s->notices.end(),
                         [](const Notice& n) { return n.kind == NoticeKind::server_hiccup; });
  };
  fail_at(0s);
  fail_at(21s);
  fail_at(42s);
  EXPECT_EQ(hiccups(), 0);
  fail_at(63s);
  ASSERT_EQ(hiccups(), 1);
  EXPECT_EQ(state()->notices.front().title, "Sorvin's server is having a moment");
  EXPECT_EQ(state()->notices.front().detail, "Jobs pick up again on their own. Nothing you need to do.");
  clock_.advance(27s);
  reply_json(picks_reply());
  pull_once(*app_, loop_);
  const Notice n = state()->notices.front();
  EXPECT_EQ(n.title, "Sorvin's server had a moment from 8:00 AM to 8:01 AM.");
  EXPECT_EQ(n.detail, "Jobs picked up again on their own.");
  EXPECT_EQ(n.resolved_at, clock_.utc_now());
  EXPECT_EQ(load_notices().front().title, n.title);
  EXPECT_FALSE(state()->pull_trouble_since);
}

TEST_F(PullLoopTest, ARateLimitReplyRestartsTheMinute) {
  const SteadyTime start = clock_.steady_now();
  auto at = [&](std::chrono::seconds t, fake::Reply r) {
    clock_.advance(t - (clock_.steady_now() - start));
    reply(std::move(r));
    pull_once(*app_, loop_);
  };
  at(0s, fake::Reply::error(500, "E_BUSY"));
  at(40s, fake::Reply::error(429, "E_RATE_LIMIT"));
  at(50s, fake::Reply::error(500, "E_BUSY"));
  at(100s, fake::Reply::error(500, "E_BUSY"));
  EXPECT_TRUE(state()->notices.empty());
  at(111s, fake::Reply::error(500, "E_BUSY"));
  EXPECT_EQ(state()->notices.size(), 1u);
  // A rate limit now ends the run without resolving its notice; the next good pull leaves it as it is.
  at(120s, fake::Reply::error(429, "E_RATE_LIMIT"));
  at(130s, fake::Reply::json(picks_reply()));
  EXPECT_FALSE(state()->notices.front().resolved_at);
}

TEST_F(PullLoopTest, TheFailureWaitEndsWithinASecondOfARetry) {
  std::jthread waiter([&] {
    pull_wait(*app_, loop_, PullCycle{PullWait::failure, clock_.steady_now()}, {});
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // in its first one-second step
  const SteadyTime asked = clock_.steady_now();
  state()->retry_requested = true;
  clock_.advance(1s);
  waiter.join();
  EXPECT_EQ(clock_.steady_now() - asked, 1s);
  EXPECT_FALSE(state()->retry_requested);
}

// A clock whose sleeps pass at once and are counted. Past `cap` sleeps it answers as if stopped, so a wait
// that would never end by itself ends the test with a count instead of hanging it.
class StepClock final : public Clock {
 public:
  explicit StepClock(int cap) : cap_(cap) {}
  SteadyTime steady_now() const override { return now_; }
  SysTime utc_now() const override {
    return SysTime{std::chrono::seconds{1'800'000'000}} +
           std::chrono::duration_cast<SysTime::duration>(now_ - SteadyTime{});
  }
  BootTime boot_now() const override { return BootTime{now_.time_since_epoch()}; }
  bool sleep_until(SteadyTime deadline, std::stop_token) override {
    if (++sleeps_ > cap_) return false;
    now_ = std::max(now_, deadline);
    return true;
  }
  bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override {
    if (pred()) return true;
    sleep_until(deadline, stop);
    return pred();
  }
  int sleeps() const { return sleeps_; }

 private:
  int cap_;
  int sleeps_ = 0;
  SteadyTime now_{};
};

TEST_F(PullLoopTest, WithoutARetryTheFailureWaitRunsAllItsSteps) {
  timings_.pull_failure_steps = 3;
  timings_.pull_failure_step = 1s;
  StepClock clock(10);
  App app(load_app_state(Config{}, client(true), clock), nullptr,
          std::make_shared<KeepAwakeCell>(std::make_shared<test::RecordingPowerRequest>()),
          AppServices{Keychain(store_, real_clock(), Timings{}), &spawner_, &clock, timings_});
  const SteadyTime start = clock.steady_now();
  pull_wait(app, loop_, PullCycle{PullWait::failure, start}, {});
  EXPECT_EQ(clock.sleeps(), 3) << "the wait should end by itself after its steps";
  EXPECT_EQ(clock.steady_now() - start, 3s);
  EXPECT_FALSE(app.state->lock()->retry_requested);
}

// --- follow-up work ---

class PullFollowUpsTest : public PullLoopTest {
 protected:
  void SetUp() override {
    PullLoopTest::SetUp();
    if (HasFatalFailure()) return;
    auto& steps = loop_.steps;
    steps.resume_transfers = [this](App&, AppState& state, const KitFiles&) {
      ++transfer_steps_;
      kit_seen_ = state.resume_kit.size();
    };
    steps.workshop = [](App&, const WorkshopPaths&, const std::string&, const WorkshopTask&) {};
    steps.lockbox_sync = [](App&) {};
    steps.lock_key = [](App&) {};
    steps.prune = [](App&, std::int64_t) {};
  }
  std::size_t started(const std::string& name) {
    const auto names = spawner_.names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  void pull(fake::Json body = picks_reply()) {
    reply_json(body);
    pull_once(*app_, loop_);
  }
  int transfer_steps_ = 0;
  std::size_t kit_seen_ = 0;
};

TEST_F(PullFollowUpsTest, ResumeTransfersFollowEveryGoodPullAfterTheKitMirror) {
  reply(fake::Reply::error(503, "E_BUSY"));
  pull_once(*app_, loop_);
  EXPECT_EQ(transfer_steps_, 0);
  pull(picks_reply({demo("p1")}));  // its one resume becomes the kit before the transfers are chosen
  EXPECT_EQ(transfer_steps_, 1);
  EXPECT_EQ(kit_seen_, 1u);
  pull();
  EXPECT_EQ(transfer_steps_, 2);
}

TEST_F(PullFollowUpsTest, WorkshopsLockboxAndLockKeyOneAtATime) {
  state()->config.device_id = "device-1";
  fake::Json body = picks_reply();
  body["tasks"] = {{{"kind", "workshop_file"}, {"workshop_id", "w1"}},
                   {{"kind", "workshop_text"}, {"workshop_id", "w1"}, {"rendition_sha256", "x"}},
                   {{"kind", "workshop_file"}, {"workshop_id", "w2"}}};
  body["lockbox_pending"] = 3;
  pull(body);
  pull(body);
  EXPECT_EQ(started("workshop"), 2u);
  EXPECT_EQ(started("lockbox-sync"), 1u);
  EXPECT_EQ(started("lock-key"), 1u);
  spawner_.take("lock-key")();  // ended without setting the key: started again
  spawner_.take("lockbox-sync")();
  EXPECT_FALSE(state()->lock_key_running);
  pull(picks_reply());
  EXPECT_EQ(started("lock-key"), 2u);
  EXPECT_EQ(started("lockbox-sync"), 1u);  // no drops pending in this reply
  state()->config.lockbox_key_device_id = "device-1";
  spawner_.take("lock-key")();
  pull(picks_reply());
  EXPECT_EQ(started("lock-key"), 2u);
}

TEST_F(PullFollowUpsTest, TheCleanUpRunsOnTheFirstGoodPullThenHourly) {
  reply(fake::Reply::error(503, "E_BUSY"));
  pull_once(*app_, loop_);
  EXPECT_EQ(started("prune-secrets"), 0u);
  pull();
  EXPECT_EQ(started("prune-secrets"), 1u);
  clock_.advance(3599s);
  pull();
  EXPECT_EQ(started("prune-secrets"), 1u);
  clock_.advance(1s);
  pull();
  EXPECT_EQ(started("prune-secrets"), 2u);
}

TEST_F(PullFollowUpsTest, RecentHandoffsArePrunedAfterTwoMinutesUnlessTheyHoldASlot) {
  {
    auto s = state();
    s->handoff_opened["young"] = clock_.steady_now() + 1s;
    s->handoff_opened["old"] = clock_.steady_now();
    s->handoff_opened["slot"] = clock_.steady_now();
    s->handoff_slots.push_back(slot_of("slot"));
  }
  clock_.advance(120s);
  pull();
  auto s = state();
  EXPECT_TRUE(s->handoff_opened.contains("young"));
  EXPECT_FALSE(s->handoff_opened.contains("old"));
  EXPECT_TRUE(s->handoff_opened.contains("slot"));
}

TEST_F(PullFollowUpsTest, AWorkshopIdIsFreedOnceAfterItsRunAndAtOnceWhenNoRunStarted) {
  fake::Json body = picks_reply();
  body["tasks"] = {{{"kind", "workshop_file"}, {"workshop_id", "w1"}}};
  // The real run, and a pull that comes in right after it, before its task has ended.
  int runs = 0;
  loop_.steps.workshop = [&](App& app, const WorkshopPaths& paths, const std::string& id,
                             const WorkshopTask& task) {
    landed_follow_ups().workshop(app, paths, id, task);
    if (++runs == 1) pull(body);
  };
  pull(body);
  ASSERT_EQ(started("workshop"), 1u);
  spawner_.take("workshop")();
  // The pull during the run started nothing; the id was freed once the task ended.
  EXPECT_EQ(started("workshop"), 1u);
  EXPECT_FALSE(state()->workshops_running.contains("w1"));

  pull(body);
  ASSERT_EQ(started("workshop"), 2u);
  pull(body);  // the second run holds the id
  EXPECT_EQ(started("workshop"), 2u);
  EXPECT_TRUE(state()->workshops_running.contains("w1"));
  spawner_.take("workshop")();
  EXPECT_FALSE(state()->workshops_running.contains("w1"));

  // No thread for the run: the id is not left marked, and the next offer starts it.
  spawner_.refuse_names({"workshop"});
  pull(body);
  EXPECT_FALSE(state()->workshops_running.contains("w1"));
  spawner_.refuse_names({});
  pull(body);
  EXPECT_EQ(started("workshop"), 3u);
}

TEST_F(PullFollowUpsTest, APickPulledAgainIsAskedForAgainWhenItParksAgainForWantOfAResume) {
  fs::create_directories(resume_kit_dir());
  std::ofstream(resume_kit_dir() / "cv.pdf") << "cv";
  NeedsYouRow parked;
  parked.pick_id = "p1";
  parked.park_reason = "resume_missing";
  const char* requeue = "worker-register/picks/requeue-resume-parks";
  fake_->script("POST", endpoint(requeue), fake::Reply::json({{"requeued", fake::Json::array()}}), -1);
  state()->needs_you_rows = {parked};
  requeue_resume_parks(*app_);
  ASSERT_EQ(calls(requeue), 1u);
  EXPECT_TRUE(state()->resume_requeue_asked.contains("p1"));

  // Still parked: not asked for twice.
  state()->needs_you_rows = {parked};
  requeue_resume_parks(*app_);
  EXPECT_EQ(calls(requeue), 1u);

  // The requeue brought it back, and it parked again for want of a resume: once one is added, it is asked
  // for again.
  pull(picks_reply({demo("p1")}));
  EXPECT_FALSE(state()->resume_requeue_asked.contains("p1"));
  state()->needs_you_rows = {parked};
  requeue_resume_parks(*app_);
  EXPECT_EQ(calls(requeue), 2u);
}

TEST_F(PullFollowUpsTest, StepsNotBuiltYetStartNothingAndSetNoFlag) {
  loop_.steps = PullFollowUps{};
  state()->config.device_id = "device-1";
  fake::Json body = picks_reply();
  body["tasks"] = {{{"kind", "workshop_file"}, {"workshop_id", "w1"}}};
  body["lockbox_pending"] = 1;
  pull(body);
  EXPECT_TRUE(spawner_.names().empty());
  auto s = state();
  EXPECT_FALSE(s->lockbox_sync_running);
  EXPECT_FALSE(s->lock_key_running);
  EXPECT_TRUE(s->workshops_running.empty());
}

// --- the kit folder is read outside the state lock ---

class KitLookupLockTest : public PullLoopTest {
 protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the lock check is compiled only into debug builds";
#endif
    PullLoopTest::SetUp();
    violations_.emplace();
  }
  void TearDown() override {
    violations_.reset();
    PullLoopTest::TearDown();
  }
  std::vector<std::string> taken() {
    return violations_->taken();
  }
  // A kit file, with the SHA-256 of its content.
  static std::string kit_file(const std::string& name, const std::string& bytes) {
    fs::create_directories(resume_kit_dir());
    std::ofstream(resume_kit_dir() / name, std::ios::binary) << bytes;
    return *sha256_of_file(resume_kit_dir() / name);
  }

  std::optional<test::LockViolations> violations_;
};

TEST_F(KitLookupLockTest, ALookupUnderTheStateLockIsCaught) {
  const std::string sha = kit_file("cv.pdf", "cv");
  {
    auto s = state();
    (void)find_kit_file_by_sha256(sha);
    (void)kit_files_by_sha256();
  }
  EXPECT_THAT(taken(), testing::ElementsAre("looking up kit files", "looking up kit files"));
  EXPECT_EQ(find_kit_file_by_sha256(sha), resume_kit_dir() / "cv.pdf");
  EXPECT_TRUE(taken().empty());
}

TEST_F(KitLookupLockTest, APullReadsTheKitFolderBeforeItTakesTheStateLock) {
  const std::string here = kit_file("new.pdf", std::string(256 * 1024, 'x'));  // never hashed before
  fake::Json first = demo("p1");
  first["resume_renditions"] = {
      {{"id", "r-here"}, {"name", "new.pdf"}, {"version", 2}, {"sha256", here}, {"format", "pdf"}},
      {{"id", "r-away"},
       {"name", "away.pdf"},
       {"version", 1},
       {"sha256", std::string(64, 'e')},
       {"format", "pdf"}}};
  state()->pending_uploads = {"r-here"};
  reply_json(picks_reply({first}));
  pull_once(*app_, loop_);

  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(state()->transfers_in_flight, (TextSet{"r-here", "r-away"}));
  EXPECT_THAT(spawner_.names(), testing::ElementsAre("resume-upload", "resume-download", "prune-secrets"));
}

// --- on loopback, with the real loops ---

TEST_F(PullLoopTest, APairedWorkerPullsQueuesAndAcknowledgesTheDemoPicks) {
  test::ScopedEnv idle(kAckIdleEnv, "0");
  road_->push_pick(fake::MainRoad::demo_pick("p1"));
  road_->push_pick(fake::MainRoad::demo_pick("p2", "Globex"));
  std::jthread pulls([this](std::stop_token stop) { pull_loop(*app_, PullLoop{}, stop); });
  std::jthread acks([this](std::stop_token stop) { ack_loop(*app_, stop); });
  // Advance the fake clock in small steps until the backend has both acknowledgements (bounded).
  for (int i = 0; i < 2000 && road_->acked_pick_ids().size() < 2; ++i) {
    clock_.advance(500ms);
    std::this_thread::sleep_for(5ms);
  }
  pulls.request_stop();
  acks.request_stop();
  road_->stop();  // ends a long poll the fake still holds
  pulls.join();
  acks.join();
  EXPECT_EQ(road_->acked_pick_ids(), (std::vector<std::string>{"p1", "p2"}));
  auto s = state();
  ASSERT_EQ(s->pick_queue.size(), 2u);
  EXPECT_TRUE(s->pick_queue[0].acked);
  EXPECT_TRUE(s->pick_queue[1].acked);
  EXPECT_EQ(s->pick_queue[1].pick.job.company, "Globex");
  EXPECT_TRUE(s->pulled_once);
}

}  // namespace
}  // namespace sorvin
