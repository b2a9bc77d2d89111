// The kill road: the worker runs as a child process (road-worker) against the in-process fake backend and the
// stand-in engine, and is killed with SIGKILL at many moments (as a fill runs, as a submit runs, right after
// a pull handed a pick over, while an approved form waits on a code wall, and after a number of backend
// requests drawn from a seeded generator), then started again over the same data directory. While it is away,
// a hold may run out and a pick handed to a pull that never reached it may come back to the queue. At the
// end, run without kills until the work settles, every approved hold has been submitted once, parked or
// refilled, no pick was submitted twice nor lost, and no start's first pull asked for more picks than what
// the stopped run kept left room for. Every moment is an event (an engine command recorded, a request or a
// hand-over recorded by the backend), never a guessed time.
//
// ROAD_KILL_SEED (default 41) picks the moments, ROAD_KILLS (default 12) how many; the test prints both. The
// sweep over many seeds is run by hand, three at a time on a loaded machine (from the build directory):
//   seq 1 10 | xargs -P3 -I{} sh -c 'ROAD_KILL_SEED={} tests/test_road_kills
//     --gtest_filter=*ManyMoments* >kill-seed-{}.log 2>&1; echo "seed {}: $?"'
// (one line). ROAD_KEEP_DIR=<folder> keeps a failed run's data directory, engine record and worker logs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include "road_fixture.hpp"

extern char** environ;

namespace sorvin::test {
namespace {

unsigned env_number(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

class KillRoadTest : public RoadTest {
 protected:
  KillRoadTest() { approve_after_ = 0ms; }

  void TearDown() override {
    if (child_ > 0) kill_child();
    // ROAD_KEEP_DIR: a failed run's data directory, engine record and worker logs are copied there.
    if (const char* keep = std::getenv("ROAD_KEEP_DIR"); HasFailure() && keep != nullptr && *keep != '\0') {
      std::error_code ec;
      const fs::path to = fs::path(keep) / ("seed-" + std::to_string(env_number("ROAD_KILL_SEED", 41)));
      fs::create_directories(to, ec);
      fs::copy(temp_.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    if (HasFailure() || std::getenv("ROADS_DUMP")) {
      std::ifstream log(temp_.data_dir() / "logs" / "worker.log");
      std::vector<std::string> lines;
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      const std::size_t from = lines.size() > 300 && !std::getenv("ROADS_DUMP") ? lines.size() - 300 : 0;
      for (std::size_t i = from; i < lines.size(); ++i)
        std::fprintf(stderr, "worker log: %s\n", lines[i].c_str());
    }
    RoadTest::TearDown();
  }

  // Starts road-worker over the data directory, as `start_worker` would start the worker in-process.
  void start_child() {
    ASSERT_LT(child_, 0) << "the worker already runs";
    save_config(config_);
    write_scenario();
    if (!token_env_) token_env_.emplace("SORVIN_ROAD_DEVICE_TOKEN", device_token_);
    const std::string out = (temp_.path() / "road-worker.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = ROAD_WORKER_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    const int rc = posix_spawn(&child_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "could not start " << program;
    ++starts_;
  }

  // SIGKILL, then waits until the worker and the engines it started are gone (they die with it), and the pull
  // it had sent is answered (to no one).
  void kill_child() {
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    EXPECT_TRUE(wait_until([&] { return live_engines().empty(); })) << "an engine outlived its worker";
    EXPECT_TRUE(wait_until([&] { return !backend_->road->pulling(device_token_); }));
    if (std::getenv("ROAD_KEEP_DIR") != nullptr) {
      // The worker's log of each run, before a later run rotates it away.
      std::error_code ec;
      fs::copy(temp_.data_dir() / "logs" / "worker.log",
               temp_.path() / ("worker-run-" + std::to_string(starts_) + ".log"), ec);
    }
  }

  std::size_t requests_now() const { return fake_->requests().size(); }

  // The picks the backend holds a receipt or a park for.
  std::set<std::string> picks_with(const std::vector<Json>& bodies) const {
    std::set<std::string> ids;
    for (const Json& b : bodies) ids.insert(b.value("pick_id", ""));
    return ids;
  }

  Json kept_queue_on_disk() const {
    std::ifstream in(temp_.data_dir() / "queued_picks.json");
    if (!in) return Json::array();
    return Json::parse(in, nullptr, false);
  }

  // The holds the account has left once what the stopped run kept is back (the first pull's capacity at
  // most): max holds less the picks of the kept queue and of held_picks.json that no kept receipt or park
  // settles. Read while no worker runs.
  long holds_left_by_kept_files() const {
    std::set<std::string> settled;
    for (const Json& kept : {pending_receipts_on_disk(), kept_parks_on_disk()}) {
      if (!kept.is_array()) continue;
      for (const Json& e : kept) {
        if (e.is_object() && e.contains("pick")) settled.insert(e["pick"].value("pick_id", ""));
      }
    }
    std::set<std::string> in_flight;
    const Json queue = kept_queue_on_disk();
    if (queue.is_array()) {
      for (const Json& e : queue) {
        if (e.is_object() && e.contains("pick")) in_flight.insert(e["pick"].value("pick_id", ""));
      }
    }
    for (const auto& [hold_id, held] : load_held_picks(held_picks_path()))
      in_flight.insert(held.pick.pick_id);
    long left = static_cast<long>(config_.max_holds);
    for (const std::string& id : in_flight) left -= settled.contains(id) ? 0 : 1;
    return std::max(left, 0L);
  }

  // Starts the worker as start_child does, and notes where its requests begin and how many holds what the
  // last run kept leaves.
  void start_child_noting_kept() {
    starts_at_.push_back({requests_now(), holds_left_by_kept_files()});
    start_child();
  }

  // Every start's first pull asked for no more picks than what the earlier run kept left room for.
  void expect_first_pulls_count_the_kept_picks() const {
    const auto all = fake_->requests();
    int checked = 0;
    for (std::size_t i = 0; i < starts_at_.size(); ++i) {
      const std::size_t end = i + 1 < starts_at_.size() ? starts_at_[i + 1].first : all.size();
      for (std::size_t r = starts_at_[i].first; r < end && r < all.size(); ++r) {
        if (all[r].method != "POST" || all[r].path != endpoint("worker-queue")) continue;
        // An acknowledgement of a pick the earlier run kept unacknowledged may go first: it asks for nothing.
        const Json body = all[r].json();
        if (!body.contains("capacity")) continue;
        EXPECT_LE(body.value("capacity", 1000L), starts_at_[i].second)
            << "the first pull of start " << i + 1 << " ignored the picks the earlier run kept";
        ++checked;
        break;
      }
    }
    std::printf("kill road: %d first pulls checked against the kept picks\n", checked);
  }

  // The worker's own log file (the child writes it), as text.
  std::string worker_log() const {
    std::ifstream in(temp_.data_dir() / "logs" / "worker.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Per pick: engine fills ("hold" commands) and engine submits (a held form's engine id is the id of the
  // command that filled it, so each submit names its pick).
  std::map<std::string, int> fills_per_pick() const {
    std::map<std::string, int> fills;
    for (const Json& line : engine_lines("hold")) ++fills[pick_of_url(line)];
    return fills;
  }
  std::map<std::string, int> submits_per_pick() const {
    std::map<std::string, std::string> pick_of_form;
    for (const Json& line : engine_lines("hold")) pick_of_form[line.value("id", "")] = pick_of_url(line);
    std::map<std::string, int> submits;
    for (const Json& line : engine_lines("submit")) {
      const auto form = pick_of_form.find(line.value("hold_id", ""));
      ++submits[form == pick_of_form.end() ? "(a form no fill held)" : form->second];
    }
    return submits;
  }
  std::map<std::string, std::set<std::string>> receipt_keys_per_pick() const {
    std::map<std::string, std::set<std::string>> keys;
    for (const Json& r : backend_->office->receipts()) {
      keys[r.value("pick_id", "")].insert(r.value("idempotency_key", ""));
    }
    return keys;
  }
  static std::string pick_of_url(const Json& line) {
    const std::string url = line.contains("job") ? line["job"].value("url", "") : "";
    return url.substr(url.rfind('/') + 1);
  }

  pid_t child_ = -1;
  int starts_ = 0;
  std::vector<std::pair<std::size_t, long>> starts_at_;  // per start: first request, holds left by kept files
  std::optional<ScopedEnv> token_env_;
};

TEST_F(KillRoadTest, EveryApprovedHoldEndsOnceThroughKillsAtManyMoments) {
  const unsigned seed = env_number("ROAD_KILL_SEED", 41);
  const unsigned kills = env_number("ROAD_KILLS", 12);
  std::printf("kill road: ROAD_KILL_SEED=%u ROAD_KILLS=%u\n", seed, kills);
  std::mt19937 draw(seed);
  auto chance = [&](unsigned in) { return std::uniform_int_distribution<unsigned>(0, in - 1)(draw) == 0; };
  // Filling and submitting take a little while, so a kill after the command lands while the engine works.
  // A held form's engine id is the id of the command that filled it, so each submit names its pick. The
  // first submit of each engine meets a code wall; the code comes from the person, relayed by the test.
  auto slow = [](Json answer) { return Json::array({{{"do", "sleep"}, {"ms", 100}}, std::move(answer)}); };
  scenario_ = {{"commands",
                {{"hold", slow({{"do", "answer"}, {"kind", "held"}, {"hold_id", "$id"}})},
                 {"submit", Json::array({slow({{"do", "answer"}, {"kind", "code_wall"}}),
                                         slow({{"do", "answer"}, {"kind", "submitted"}})})}}}};

  int next_pick = 0;
  std::vector<std::string> offered;
  std::map<std::string, Json> picks_offered;
  auto offer_next = [&] {
    const std::string id = "kill-pick-" + std::to_string(++next_pick);
    Json p = pick(id, "Company " + std::to_string(next_pick));
    p["auto_mode"] = next_pick % 5 == 0;  // a few submit at once, without a hold
    picks_offered[id] = p;
    offer(std::move(p));
    offered.push_back(id);
    return id;
  };
  // The person types the code of every wall waiting now (once per wall).
  std::set<std::string> codes_sent;
  int codes = 0;
  auto send_codes = [&] {
    for (const std::string& hold_id : backend_->office->hold_ids()) {
      const Json hold = backend_->office->hold(hold_id);
      if (hold.value("status", "") != "awaiting_code") continue;
      const std::string once = hold_id + "#" + hold["refill_count"].dump();
      if (!codes_sent.insert(once).second) continue;
      backend_->office->push_decision({{"hold_id", hold_id},
                                       {"pick_id", hold["pick_id"]},
                                       {"status", "awaiting_code"},
                                       {"expires_at", hold["expires_at"]},
                                       {"refill_count", hold["refill_count"]},
                                       {"decided", true},
                                       {"wall_code", {{"type", "wall_code"}, {"code", "424242"}}}});
      ++codes;
    }
  };
  // While the worker is away, the time of one hold still waiting on the person or on a code runs out (one
  // refilled twice already is left alone: it may not be refilled again).
  int expired_away = 0;
  int lapses = 0;
  auto run_out_one_hold = [&] {
    const auto receipted = picks_with(backend_->office->receipts());
    const auto parked = picks_with(backend_->office->parks());
    std::vector<std::string> running;
    for (const std::string& hold_id : backend_->office->hold_ids()) {
      const Json hold = backend_->office->hold(hold_id);
      const std::string status = hold.value("status", "");
      const std::string pick_id = hold.value("pick_id", "");
      if (status != "open" && status != "approved" && status != "awaiting_code") continue;
      if (receipted.contains(pick_id) || parked.contains(pick_id) || hold.value("refill_count", 0) >= 2)
        continue;
      running.push_back(hold_id);
    }
    if (running.empty()) return;
    const std::string hold_id =
        running[std::uniform_int_distribution<std::size_t>(0, running.size() - 1)(draw)];
    backend_->office->set_refill_pull_item(hold_id,
                                           picks_offered[backend_->office->hold(hold_id)["pick_id"]]);
    if (backend_->office->run_out(hold_id)) ++expired_away;
  };
  for (int i = 0; i < 3; ++i) offer_next();
  start_child_noting_kept();

  std::map<std::string, int> moments;
  for (unsigned k = 0; k < kills; ++k) {
    const std::string newest = offer_next();
    const unsigned kind = std::uniform_int_distribution<unsigned>(0, 4)(draw);
    const unsigned after = std::uniform_int_distribution<unsigned>(1, 40)(draw);
    if (chance(2)) send_codes();
    bool reached = false;
    if (kind == 0) {
      const std::size_t fills = engine_lines("hold").size();
      reached = wait_until([&] { return engine_lines("hold").size() > fills; });
      ++moments["fill"];
    } else if (kind == 1) {
      const std::size_t submits = engine_lines("submit").size();
      reached = wait_until([&] { return engine_lines("submit").size() > submits; });
      ++moments["submit"];
    } else if (kind == 2) {
      const std::size_t requests = requests_now();
      reached = wait_until([&] { return requests_now() >= requests + after; });
      ++moments["after requests"];
    } else if (kind == 3) {
      // The moment the backend hands the newest pick over: its reply may not even have reached the worker.
      reached = wait_until([&] { return backend_->road->delivered_to(device_token_, newest); });
      ++moments["after a pull"];
    } else {
      const std::size_t walls = backend_->office->code_walls().size();
      reached = wait_until([&] { return backend_->office->code_walls().size() > walls; });
      ++moments["code wall"];
    }
    // A moment may never come (no form is held to submit while the account's pace holds the next fill): the
    // kill then lands wherever the road is, which is as good a moment as any.
    if (!reached) ++moments["not reached"];
    kill_child();
    if (chance(3)) run_out_one_hold();
    // Away long enough for the leases of the picks handed out and not acknowledged to run out (a pull
    // answered as the worker died handed its picks to no one): the backend queues them again. The last time
    // always.
    if (chance(2) || k + 1 == kills) {
      backend_->road->lapse_pick_leases();
      ++lapses;
    }
    start_child_noting_kept();
  }
  std::printf(
      "kill road: %d starts; moments: fill %d, submit %d, after requests %d, after a pull %d, code wall %d "
      "(not "
      "reached %d); holds run out while away %d, pick leases run out %d\n",
      starts_, moments["fill"], moments["submit"], moments["after requests"], moments["after a pull"],
      moments["code wall"], moments["not reached"], expired_away, lapses);

  // Run on until every pick offered is settled at the backend (none lost, whether a pull handed it to a
  // worker that died before the reply came or not) and nothing is left on disk; the person types every code
  // asked.
  auto unsettled = [&] {
    std::set<std::string> open;
    const auto receipted = picks_with(backend_->office->receipts());
    const auto parked = picks_with(backend_->office->parks());
    for (const std::string& id : offered) {
      if (!receipted.contains(id) && !parked.contains(id)) open.insert(id);
    }
    return open;
  };
  // The last start still has the rest of the road to run (pulls, fills, holds, receipts), which on a loaded
  // machine takes longer than one step's bound.
  const bool settled = wait_until(
      [&] {
        send_codes();
        return unsettled().empty() && held_on_disk().empty() && pending_receipts_on_disk().empty() &&
               kept_parks_on_disk().empty() && kept_queue_on_disk().empty();
      },
      3 * kRoadBound);
  // What the backend knows of each pick left: handed to this worker, acknowledged, its newest hold.
  std::ostringstream left;
  const auto acked = acked_ids();
  for (const std::string& id : unsettled()) {
    const Json hold = backend_->office->hold(backend_hold_of(id));
    left << id << " ("
         << (backend_->road->delivered_to(device_token_, id) ? "handed over" : "never handed over")
         << (acked.contains(id) ? ", acknowledged" : "") << ", hold "
         << (hold.is_object() ? hold.value("status", "") + " refilled " + hold["refill_count"].dump()
                              : "none")
         << ", fills " << fills_per_pick()[id] << ", submits " << submits_per_pick()[id] << ") ";
  }
  EXPECT_TRUE(settled) << "picks offered but never submitted nor parked: " << left.str() << "; holds on disk "
                       << held_on_disk().size() << ", kept receipts " << pending_receipts_on_disk().size()
                       << ", kept parks " << kept_parks_on_disk().size() << ", kept queue "
                       << kept_queue_on_disk().size();

  // No pick was submitted twice: one engine submit, and one receipt key, per pick.
  std::map<std::string, std::string> pick_of_form;  // engine hold id -> pick
  for (const Json& line : engine_lines("hold")) {
    const std::string url = line.contains("job") ? line["job"].value("url", "") : "";
    pick_of_form[line.value("id", "")] = url.substr(url.rfind('/') + 1);
  }
  std::map<std::string, int> submits;
  for (const Json& line : engine_lines("submit")) {
    const auto form = pick_of_form.find(line.value("hold_id", ""));
    ASSERT_NE(form, pick_of_form.end()) << "a submit of a form no fill held: " << line.dump();
    ++submits[form->second];
  }
  std::map<std::string, std::set<std::string>> receipt_keys;
  for (const Json& r : backend_->office->receipts()) {
    receipt_keys[r.value("pick_id", "")].insert(r.value("idempotency_key", ""));
  }
  for (const auto& [pick_id, n] : submits) EXPECT_LE(n, 1) << pick_id << " was submitted " << n << " times";
  for (const auto& [pick_id, keys] : receipt_keys) EXPECT_EQ(keys.size(), 1u) << pick_id;

  // A form whose submit went out is never filled again (a hold that ran out meanwhile included), and a pick
  // ends once: a receipt or a park, not both.
  std::set<std::string> sent;
  for (const Json& line : engine_lines("")) {  // every command, in the order sent
    const std::string cmd = line.value("cmd", "");
    if (cmd == "submit") {
      const auto form = pick_of_form.find(line.value("hold_id", ""));
      if (form != pick_of_form.end()) sent.insert(form->second);
    } else if (cmd == "hold") {
      EXPECT_FALSE(sent.contains(pick_of_url(line)))
          << pick_of_url(line) << " was filled again after its submit";
    }
  }
  for (const std::string& id : picks_with(backend_->office->parks())) {
    EXPECT_FALSE(receipt_keys.contains(id)) << id << " has a receipt and a park";
  }

  // Every approved hold ended: submitted once (its receipt), parked, or refilled (a later hold of the pick).
  const auto receipted = picks_with(backend_->office->receipts());
  const auto parked = picks_with(backend_->office->parks());
  int approved = 0;
  for (const Json& decision : backend_->office->decisions_made()) {
    if (decision.value("status", "") != "approved") continue;
    ++approved;
    const std::string pick_id = decision.value("pick_id", "");
    const bool refilled = backend_hold_of(pick_id) != decision.value("hold_id", "");
    EXPECT_TRUE(receipted.contains(pick_id) || parked.contains(pick_id) || refilled)
        << "approved hold " << decision.value("hold_id", "") << " of " << pick_id << " never ended";
  }
  std::printf(
      "kill road: %zu picks offered, %zu taken, %d approved holds, %zu receipts, %zu parks, %d codes\n",
      offered.size(), acked_ids().size(), approved, receipted.size(), parked.size(), codes);
  EXPECT_GT(approved, 0);
  expect_first_pulls_count_the_kept_picks();
}

// The person decides every hold here.
class KillRoadDecidedTest : public KillRoadTest {
 protected:
  KillRoadDecidedTest() { approve_after_.reset(); }
};

// Killed while an approved form waits on a code wall (its submit went out, its receipt kept); its hold runs
// out while the worker is away. At the next start the backend lists the hold under `expired_holds` (and the
// heartbeat commands its refill) before the kept receipt reaches it: the form is never filled again. Once the
// receipt goes through, the pick has one fill, one submit and one receipt.
TEST_F(KillRoadDecidedTest, AFormSentBeforeItsHoldExpiredWhileAwayIsNeverFilledAgain) {
  scenario_ = {{"commands",
                {{"hold", Json::array({{{"do", "answer"}, {"kind", "held"}, {"hold_id", "$id"}}})},
                 {"submit", Json::array({{{"do", "answer"}, {"kind", "code_wall"}}})}}}};
  const Json walled = pick("wall-pick", "Walled Co");
  offer(walled);
  start_child();
  ASSERT_TRUE(wait_until([&] { return !backend_hold_of("wall-pick").empty(); }));
  const std::string hold_id = backend_hold_of("wall-pick");
  decide("wall-pick", "approved");
  ASSERT_TRUE(
      wait_until([&] { return worker_log().find("is holding a code wall open") != std::string::npos; }));
  kill_child();
  ASSERT_EQ(submits_per_pick()["wall-pick"], 1);

  // Away: the hold runs out (a refill would hand the pick back), and the receipt cannot be filed yet.
  backend_->office->set_refill_pull_item(hold_id, walled);
  ASSERT_TRUE(backend_->office->run_out(hold_id));
  fake_->script("POST", endpoint("worker-receipt"), fake::Reply::error(503, "E_INTERNAL"), -1);
  start_child();
  constexpr std::string_view kRecovered = "recovering an offline-expired hold";
  ASSERT_TRUE(wait_until([&] {
    const std::string log = worker_log();
    return log.find("expired after its form was sent or parked") != std::string::npos ||
           log.find(kRecovered) != std::string::npos;
  })) << "the expired hold was never looked at";
  EXPECT_EQ(worker_log().find(kRecovered), std::string::npos) << "the sent form's hold was brought back";

  fake_->clear_scripts();
  ASSERT_TRUE(wait_until([&] {
    return receipt_keys_per_pick()["wall-pick"].size() == 1 && pending_receipts_on_disk().empty() &&
           held_on_disk().empty();
  }));
  // A later heartbeat or settings pull reporting the hold again changes nothing.
  const std::size_t heartbeats = fake_->count("POST", endpoint("worker-heartbeat"));
  ASSERT_TRUE(
      wait_until([&] { return fake_->count("POST", endpoint("worker-heartbeat")) > heartbeats + 2; }));
  EXPECT_EQ(fills_per_pick()["wall-pick"], 1) << "the sent form was filled again";
  EXPECT_EQ(submits_per_pick()["wall-pick"], 1);
  EXPECT_EQ(receipt_keys_per_pick()["wall-pick"].size(), 1u);
  EXPECT_EQ(worker_log().find(kRecovered), std::string::npos);
}

// What a pull hands over is on disk before the worker acts on it. Killed as the first pulled pick starts
// filling, with the acknowledgement cycle held back (so only what the pull itself kept is there), the next
// start finds every pick the pull handed over, and each ends once: the one whose fill the kill cut is parked
// for the person, the others are acknowledged, filled and submitted once.
TEST_F(KillRoadTest, PicksOfAPullSurviveAKillRightAfterIt) {
  scenario_ = {{"commands",
                {{"hold", Json::array({{{"do", "sleep"}, {"ms", 300}},
                                       {{"do", "answer"}, {"kind", "held"}, {"hold_id", "$id"}}})}}}};
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    ids.push_back("pulled-" + std::to_string(i));
    offer(pick(ids.back(), "Pulled " + std::to_string(i)));
  }
  {
    ScopedEnv held_back("ROAD_ACK_PERIOD_MS", "600000");
    start_child();
  }
  ASSERT_TRUE(wait_until([&] { return !engine_lines("hold").empty(); }));
  kill_child();
  std::size_t handed_over = 0;
  for (const std::string& id : ids) handed_over += backend_->road->delivered_to(device_token_, id) ? 1 : 0;
  ASSERT_GE(handed_over, 1u);
  ASSERT_TRUE(acked_ids().empty()) << "the acknowledgement was meant to be held back";
  // A pull the backend answered as the worker died handed its picks to no one: away long enough, their
  // leases run out and the backend queues them again.
  backend_->road->lapse_pick_leases();

  start_child();
  auto parks_of = [&](const std::string& id) {
    const auto parks = backend_->office->parks();
    return std::count_if(parks.begin(), parks.end(),
                         [&](const Json& p) { return p.value("pick_id", "") == id; });
  };
  const bool settled = wait_until([&] {
    const auto keys = receipt_keys_per_pick();
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return keys.contains(id) || parks_of(id) > 0; });
  });
  std::ostringstream lost;
  for (const std::string& id : ids) {
    if (!receipt_keys_per_pick().contains(id) && parks_of(id) == 0) lost << id << ' ';
  }
  EXPECT_TRUE(settled) << "picks that never ended after the kill: " << lost.str();
  const auto submits = submits_per_pick();
  const auto keys = receipt_keys_per_pick();
  for (const std::string& id : ids) {
    const std::size_t receipts = keys.contains(id) ? keys.at(id).size() : 0u;
    EXPECT_EQ(receipts + static_cast<std::size_t>(parks_of(id)), 1u)
        << id << " ended " << receipts << " times with a receipt, " << parks_of(id) << " with a park";
    EXPECT_EQ(submits.contains(id) ? submits.at(id) : 0, static_cast<int>(receipts)) << id;
    if (receipts == 1) {
      EXPECT_TRUE(acked_ids().contains(id)) << id;
    }
  }
}

}  // namespace
}  // namespace sorvin::test
