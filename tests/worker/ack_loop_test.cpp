// The acknowledgement loop: the idle-time variable, which entries are sent and when, and what the reply
// does to the queue.
#include "worker/ack_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>

#include "api/receipts.hpp"
#include "common/file_io.hpp"
#include "config/data_dir.hpp"
#include "hold_cache/held_picks.hpp"
#include "loop_fixture.hpp"
#include "worker/device_token.hpp"
#include "worker/kept_list.hpp"
#include "worker/park.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;

TEST(AckIdleSeconds, StrictDigitsWithAnOptionalPlus) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {"30", 30},
      {"+30", 30},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 60},
      {" 30", 60},
      {"30 ", 60},
      {"30s", 60},
      {"-1", 60},
      {"-", 60},
      {"+", 60},
      {"++3", 60},
      {"", 60},
      {std::nullopt, 60},
      {"\xef\xbc\x93", 60},  // a full-width digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "<unset>");
    EXPECT_EQ(parse_ack_idle_seconds(c.text), c.seconds);
  }
}

class AckLoopTest : public test::LoopTest {
 protected:
  void take_parks() {
    fake_->script("POST", endpoint("worker-hold/park"), fake::Reply::json(Json::object()));
    retry_kept_parks(*app_->state, clock_);
  }
  void queue(const std::string& id, std::string mode = "fill", bool acked = false) {
    PullPick p = pick(id);
    p.mode = std::move(mode);
    state()->pick_queue.push_back(QueuedPick{p, clock_.steady_now(), acked});
  }
  // The ids of each ack request sent so far.
  std::vector<std::vector<std::string>> sent() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : fake_->requests_to("POST", endpoint("worker-queue"))) {
      out.push_back(r.json().at("pick_ids").get<std::vector<std::string>>());
    }
    return out;
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    for (const QueuedPick& e : state()->pick_queue) out.push_back(e.pick.pick_id + (e.acked ? "+" : ""));
    return out;
  }
  // The ids in queued_picks.json, acknowledged ones marked "+".
  static std::vector<std::string> kept_ids() {
    std::vector<std::string> ids;
    if (auto text = read_file(kept_queue_path())) {
      const auto read = parse_kept_entries(*text, false);
      for (const KeptEntry& e : read->entries)
        ids.push_back(e.pick.pick_id + (e.body.value("acked", true) ? "+" : ""));
    }
    return ids;
  }
  test::ScopedEnv idle_{kAckIdleEnv, "60"};
};

TEST_F(AckLoopTest, SendsEntriesOnceTheyHaveWaitedTheIdleTime) {
  queue("p1");
  queue("h1", "handoff");
  clock_.advance(59s + 900ms);
  ack_cycle(*app_);
  EXPECT_TRUE(sent().empty()) << "59.9 s is not yet 60 whole seconds";
  queue("p2");  // younger
  clock_.advance(100ms);
  ack_cycle(*app_);
  ASSERT_EQ(sent(), (std::vector<std::vector<std::string>>{{"p1"}}));
  const Json body = fake_->requests_to("POST", endpoint("worker-queue")).at(0).json();
  EXPECT_EQ(body.dump(), R"({"action":"ack","pick_ids":["p1"]})");
  // p1 came back unknown to the fake (never handed out): it leaves the queue.
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"h1", "p2"}));
  EXPECT_TRUE(logs_.contains("1 picks were reclaimed by the server"));
}

// The backend hands an acknowledged pick out no more: the acknowledgement goes only once the kept queue on
// disk says so, and a full disk makes it wait (said once) until the file can be written.
TEST_F(AckLoopTest, AnAcknowledgementWaitsUntilTheKeptQueueIsWritten) {
  std::atomic<int> refused{0};
  struct FaultEnds {
    ~FaultEnds() { set_write_fault({}); }
  } fault_ends;
  set_write_fault([&](const std::filesystem::path& target, std::string_view) {
    if (target != kept_queue_path()) return 0;
    refused.fetch_add(1);
    return ENOSPC;
  });
  queue("p1");
  clock_.advance(60s);
  ack_cycle(*app_);
  ack_cycle(*app_);
  EXPECT_GT(refused.load(), 0);
  EXPECT_TRUE(sent().empty()) << "acknowledged with the kept queue not on disk";
  EXPECT_EQ(logs_.count("acknowledgements wait until the kept queue can be written"), 1);

  set_write_fault({});
  ack_cycle(*app_);
  EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{"p1"}}));
}

TEST_F(AckLoopTest, TheVariableIsReadEveryCycle) {
  queue("p1");
  queue("p2", "fill", true);  // acknowledged already: never sent again
  queue("h1", "handoff");
  ack_cycle(*app_);
  EXPECT_TRUE(sent().empty());
  test::ScopedEnv zero(kAckIdleEnv, "0");
  ack_cycle(*app_);
  EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{"p1"}}));
}

TEST_F(AckLoopTest, TheReplyMarksThenRemoves) {
  struct Case {
    const char* name;
    fake::Json reply;
    std::vector<std::string> queue_after;  // "+" marks an acknowledged entry
    int reclaimed_lines;
  };
  const Case cases[] = {
      {"acked", {{"acked", {"p1", "p2"}}, {"server_now", "x"}}, {"p1+", "p2+", "h1", "p3+"}, 0},
      {"an acked id no longer queued",
       {{"acked", {"gone"}}, {"server_now", "x"}},
       {"p1", "p2", "h1", "p3+"},
       0},
      {"unknown leaves hand-offs", {{"unknown", {"p2", "h1"}}, {"server_now", "x"}}, {"p1", "h1", "p3+"}, 1},
      {"the same id acked and unknown",
       {{"acked", {"p1"}}, {"unknown", {"p1"}}, {"server_now", "x"}},
       {"p2", "h1", "p3+"},
       1},
      {"no server_now", {{"acked", {"p1"}}}, {"p1", "p2", "h1", "p3+"}, 0},
  };
  test::ScopedEnv zero(kAckIdleEnv, "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state()->pick_queue.clear();
    queue("p1");
    queue("p2");
    queue("h1", "handoff");
    queue("p3", "fill", true);
    fake_->script("POST", endpoint("worker-queue"), fake::Reply::json(c.reply));
    logs_.clear();
    ack_cycle(*app_);
    EXPECT_EQ(queued_ids(), c.queue_after);
    EXPECT_EQ(logs_.count("picks were reclaimed by the server"), c.reclaimed_lines);
  }
  EXPECT_TRUE(logs_.contains("ack failed: E_INTERNAL"));
}

TEST_F(AckLoopTest, AFailedAcknowledgementKeepsTheQueue) {
  test::ScopedEnv zero(kAckIdleEnv, "0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* line;
    std::size_t requests;
  };
  const Case cases[] = {
      {"server trouble",
       [this] { fake_->script("POST", endpoint("worker-queue"), fake::Reply::error(503, "E_BUSY"), 6); },
       "ack failed: E_BUSY", 6},
      {"unreachable",
       [this] { fake_->script("POST", endpoint("worker-queue"), fake::Reply::close_connection(), 6); },
       "ack failed: E_UNREACHABLE", 6},
      {"not paired: nothing sent, no re-verification", [this] { make_app(false); },
       "ack failed: E_DEVICE_TOKEN_INVALID", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    fake_->clear_requests();
    state()->pick_queue.clear();
    queue("p1");
    logs_.clear();
    ack_cycle(*app_);
    EXPECT_EQ(worker_lines(log::Level::Warn), std::vector<std::string>{c.line});
    EXPECT_EQ(queued_ids(), std::vector<std::string>{"p1"});
    EXPECT_EQ(fake_->requests().size(), c.requests);
    EXPECT_FALSE(state()->reverify_since);
  }
}

// A cycle can come between a pull's reply, kept on disk, and the pull taking its picks into the queue: the
// picks stay in the file, so a crash then loses none, nor one the cycle acknowledges as soon as it is queued.
// Once the pull is done, a pick the queue turned away leaves the file.
TEST_F(AckLoopTest, APulledPickStaysKeptThroughACycleBeforeItIsQueued) {
  test::ScopedEnv zero(kAckIdleEnv, "0");
  queue("p1", "fill", true);
  ack_cycle(*app_);
  ASSERT_EQ(kept_ids(), std::vector<std::string>{"p1+"});

  keep_pulled_picks({pick("p2"), pick("p3")});
  ack_cycle(*app_);
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"p1+", "p2", "p3"}));
  EXPECT_TRUE(sent().empty());

  // The pull queues p2 and turns p3 away (already submitted, say); a cycle acknowledges p2 before the pull
  // has written the file.
  queue("p2");
  fake_->script("POST", endpoint("worker-queue"),
                fake::Reply::json({{"acked", {"p2"}}, {"server_now", "x"}}));
  ack_cycle(*app_);
  EXPECT_EQ(sent(), std::vector<std::vector<std::string>>{{"p2"}});
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"p1+", "p2+", "p3"}));
  keep_queue_in_step(*app_);
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"p1+", "p2+"}));
}

TEST_F(AckLoopTest, AcknowledgedQueuedPicksComeBackAfterACrashUnlessSettled) {
  test::ScopedEnv zero(kAckIdleEnv, "0");
  auto on_disk = [] {
    std::vector<std::string> ids;
    for (std::string id : kept_ids()) ids.push_back(id.ends_with('+') ? id.substr(0, id.size() - 1) : id);
    return ids;
  };
  queue("p1");
  queue("p2");
  queue("p3");
  queue("h1", "handoff");
  fake_->script("POST", endpoint("worker-queue"),
                fake::Reply::json({{"acked", {"p1", "p2", "p3"}}, {"server_now", "x"}}));
  ack_cycle(*app_);
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"p1", "p2", "p3"}));

  // The process dies. p2's fill had begun (its park is kept); p3 was held (its hold is in the holds file).
  fake_->script("POST", endpoint("worker-hold/park"), fake::Reply::error(503, "E_BUSY"), 6);
  park_engine_error(*app_->state, pick("p2"), "the worker stopped", clock_);
  fake_->clear_scripts();
  remember_held_pick("hold-3", pick("p3"));
  make_app(true);
  restore_kept_queue(*app_);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"p1+"});
  EXPECT_EQ(logs_.count("1 queued picks are back in the queue"), 1);
  // The settled ones leave the file at once: with nothing else queued no cycle would come to rewrite it.
  EXPECT_EQ(on_disk(), std::vector<std::string>{"p1"});

  // The next cycle writes what the queue holds; a fill that takes the pick out of the queue takes it out of
  // the file at once, so no later start fills it again.
  ack_cycle(*app_);
  EXPECT_EQ(on_disk(), std::vector<std::string>{"p1"});
  EXPECT_TRUE(fake_->requests_to("POST", endpoint("worker-queue")).empty()) << "p1 is acknowledged once";
  state()->pick_queue.clear();
  unkeep_queued_pick("p1");
  EXPECT_TRUE(on_disk().empty());
  make_app(true);
  restore_kept_queue(*app_);
  EXPECT_TRUE(queued_ids().empty());

  // A pick that left the queue another way (a park, a reclaim) leaves the file at the next cycle.
  queue("p4", "fill", true);
  ack_cycle(*app_);
  EXPECT_EQ(on_disk(), std::vector<std::string>{"p4"});
  state()->pick_queue.clear();
  ack_cycle(*app_);
  EXPECT_TRUE(on_disk().empty());
}

// A pull killed before it was done leaves its picks in the file. One of them whose park or receipt an earlier
// run kept must not come back from the file once that park or receipt has been taken (nothing else would then
// say it was settled): it leaves the file first, or is never written to it.
TEST_F(AckLoopTest, APickWhoseParkOrReceiptIsTakenNeverComesBackFromTheKeptQueue) {
  struct Case {
    const char* name;
    std::function<void()> keep;    // what the earlier run kept of p1, with the pull's picks on disk
    std::function<void()> settle;  // this run: the kept request is taken
  };
  const Case cases[] = {
      {"a kept park",
       [this] {
         keep_pulled_picks({pick("p1"), pick("p2")});
         fake_->script("POST", endpoint("worker-hold/park"), fake::Reply::error(503, "E_BUSY"), 6);
         park_engine_error(*app_->state, pick("p1"), "the worker stopped", clock_);
         fake_->clear_scripts();
       },
       [this] { take_parks(); }},
      {"a kept receipt",
       [this] {
         keep_pulled_picks({pick("p1"), pick("p2")});
         // What the earlier run kept as p1's submit went out.
         auto body = receipt_body(Json{{"outcome", "submitted_unknown"}}, "p1", std::string("h1"),
                                  std::nullopt, std::nullopt, "key-p1", clock_.utc_now());
         ASSERT_TRUE(body);
         const std::string entry = dump_json(Json{{"pick", held_pick_json(pick("p1"))}, {"body", *body}});
         ASSERT_TRUE(write_file_atomic(pending_receipts_path(), "[" + entry + "]"));
       },
       [this] {
         fake_->script("POST", endpoint("worker-receipt"), fake::Reply::json({{"receipt_id", "r1"}}));
         retry_pending_receipts(*app_);
       }},
      {"a pull's pick with a park kept as the request left",
       [this] {
         fake_->script("POST", endpoint("worker-hold/park"), fake::Reply::error(503, "E_BUSY"), 6);
         park_engine_error(*app_->state, pick("p1"), "the worker stopped", clock_);
         fake_->clear_scripts();
         keep_pulled_picks({pick("p1"), pick("p2")}, TextSet{"p1"});
       },
       [this] { take_parks(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& file : {kept_queue_path(), kept_parks_path(), pending_receipts_path()})
      std::filesystem::remove(file);
    make_app(true);
    c.keep();
    make_app(true);  // the kill; the retry pass comes before the queue is put back
    c.settle();
    EXPECT_TRUE(picks_with_kept_parks().empty());
    EXPECT_TRUE(load_pending_receipts().empty());
    make_app(true);  // killed again before anything rewrote the file
    restore_kept_queue(*app_);
    EXPECT_EQ(queued_ids(), std::vector<std::string>{"p2"});
  }
}

// Kept picks belong to the pairing that pulled them: a start puts back only those of the present pairing,
// and none while unpaired (with an unpair on record the file is emptied; without one it waits for the
// pairing, which a late answer of the credential store brings). A pick an earlier release kept without its
// account is the present pairing's, unless an unpair was recorded after it was kept.
TEST_F(AckLoopTest, AStartPutsBackOnlyThePicksOfThePresentPairing) {
  enum class Unpair { none, before_kept, after_kept };
  struct Case {
    const char* name;
    std::optional<std::string> kept_under;
    bool paired;
    std::optional<std::string> account;
    Unpair unpair;
    bool late_pairing;  // the pairing is taken up as the picks are put back
    bool back;
    bool still_in_file;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"the same account", "acct-1", true, "acct-1", Unpair::none, false, true, true},
      {"another account", "acct-1", true, "acct-2", Unpair::none, false, false, false},
      {"kept without an account by an earlier release", none, true, "acct-2", Unpair::none, false, true,
       true},
      {"kept without an account, known late", none, false, "acct-2", Unpair::none, true, true, true},
      {"kept without an account, then an unpair and this pairing", none, true, "acct-2", Unpair::after_kept,
       false, false, false},
      {"kept without an account after an unpair on record", none, true, "acct-2", Unpair::before_kept, false,
       true, true},
      {"unpaired after an unpair", "acct-1", false, "acct-1", Unpair::after_kept, false, false, false},
      {"the pairing not known yet", "acct-1", false, "acct-1", Unpair::none, false, false, true},
      {"the pairing known late", "acct-1", false, "acct-1", Unpair::none, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kept_queue_path());
    clear_unpair_record();
    keep_pulled_picks({pick("k1")}, {}, c.kept_under);
    if (c.unpair != Unpair::none) {
      ASSERT_TRUE(record_unpair(clock_.utc_now()));
      // The order of the two writes, whatever the file system's clock resolution.
      const auto kept_at = std::filesystem::last_write_time(kept_queue_path());
      std::filesystem::last_write_time(data_dir() / kUnpairRecordFile,
                                       c.unpair == Unpair::after_kept ? kept_at + 1s : kept_at - 1h);
    }
    Config config;
    config.account_id = c.account;
    make_app(c.paired, config);
    if (c.late_pairing) {
      restore_kept_queue(*app_, [&](AppState& s) {
        s.client = client(true);
        return true;
      });
      EXPECT_TRUE(state()->paired());
    } else {
      restore_kept_queue(*app_);
    }
    EXPECT_EQ(queued_ids(), c.back ? std::vector<std::string>{"k1"} : std::vector<std::string>{});
    EXPECT_EQ(kept_ids(), c.still_in_file ? std::vector<std::string>{"k1"} : std::vector<std::string>{});
    if (c.back) {
      // From now on the pick names its account: a later pairing can tell it apart.
      const auto kept = parse_kept_entries(*read_file(kept_queue_path()), false);
      ASSERT_TRUE(kept && kept->entries.size() == 1);
      EXPECT_EQ(kept->entries[0].account_id, c.account);
    }
  }
  clear_unpair_record();
}

// The first start after an update: the queue the previous release kept (its writer named no account) comes
// back for the pairing on record, acknowledged as it was, and is filled like any other.
TEST_F(AckLoopTest, TheQueueThePreviousReleaseKeptComesBackAfterAnUpdate) {
  Json previous = Json::array();
  for (const auto& [id, acked] : {std::pair{"old1", true}, std::pair{"old2", false}}) {
    previous.push_back(Json{{"pick", held_pick_json(pick(id))}, {"body", {{"acked", acked}}}});
  }
  ASSERT_TRUE(write_file_atomic(kept_queue_path(), dump_json(previous)));
  Config config;
  config.account_id = "acct-1";
  make_app(true, config);
  restore_kept_queue(*app_);
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"old1+", "old2"}));
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"old1+", "old2"}));
  EXPECT_FALSE(logs_.contains("let go, not filled"));
}

// An unpair empties the kept queue on disk as in memory, pulled picks not yet queued too.
TEST_F(AckLoopTest, LettingGoOfTheKeptPicksEmptiesTheFile) {
  Config config;
  config.account_id = "acct-1";
  make_app(true, config);
  queue("p1", "fill", true);
  ack_cycle(*app_);
  keep_pulled_picks({pick("p2")}, {}, "acct-1");
  ASSERT_EQ(kept_ids(), (std::vector<std::string>{"p1+", "p2"}));
  state()->pick_queue.clear();
  let_go_of_kept_picks();
  EXPECT_TRUE(kept_ids().empty());
  ack_cycle(*app_);
  EXPECT_TRUE(kept_ids().empty()) << "the pulled pick does not come back with the next write";
}

}  // namespace
}  // namespace sorvin
