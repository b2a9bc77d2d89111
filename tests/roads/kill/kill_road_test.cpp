// The kill road: the worker runs as a child process (road-worker) against the in-process fake backend and the
// stand-in engine, and is killed with SIGKILL at many moments (as a fill runs, as a submit runs, right after
// a pull handed a pick over, while a submitted form waits on a code wall, and after a number of backend
// requests drawn from a seeded generator), then started again over the same data directory; while it is away,
// the backend's holds may run out. At the end, run without kills until the work settles, every approved hold
// has been submitted once, parked or refilled, no pick was submitted twice and none was lost. Every moment is
// an event (an engine command recorded, a request recorded or answered by the backend), never a guessed time.
//
// ROAD_KILL_SEED (default 41) picks the moments, ROAD_KILLS (default 12) how many; the test prints both.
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

// Max holds 2: slots 0 and 1 take ordinary picks (DevTools ports 9433 and 9434).
constexpr std::string_view kSecondSlotPort = "9434";
// How long a kill waits for its moment: one that has not come by then may never come (the account's holds
// all taken, say), and the kill lands wherever the road is.
constexpr std::chrono::milliseconds kMomentBound = 15s;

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
    if (HasFailure() || std::getenv("ROADS_DUMP")) {
      std::ifstream log(temp_.data_dir() / "logs" / "worker.log");
      std::vector<std::string> lines;
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      const std::size_t from = lines.size() > 300 && !std::getenv("ROADS_DUMP") ? lines.size() - 300 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "worker log: %s\n", lines[i].c_str());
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

  // SIGKILL, then waits until the worker and the engines it started are gone (they die with it).
  void kill_child() {
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    EXPECT_TRUE(wait_until([&] { return live_engines().empty(); })) << "an engine outlived its worker";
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

  // The holds of the backend that ran out while the worker was away: each still open or approved hold of a
  // pick with no receipt or park expires now, and a refill of it hands the pick back, as the backend does.
  // Only holds not refilled yet: with refills left, an expiry always has a road back.
  int expire_holds_while_away(const std::map<std::string, Json>& offered) {
    int expired = 0;
    for (const std::string& id : backend_->office->hold_ids()) {
      const Json hold = backend_->office->hold(id);
      if (hold.value("refill_count", 0) != 0) continue;
      const auto pick = offered.find(hold.value("pick_id", ""));
      if (pick != offered.end()) backend_->office->set_refill_pull_item(id, pick->second);
      if (backend_->office->run_out(id)) ++expired;
    }
    return expired;
  }

  pid_t child_ = -1;
  int starts_ = 0;
  std::optional<ScopedEnv> token_env_;
};

TEST_F(KillRoadTest, EveryApprovedHoldEndsOnceThroughKillsAtManyMoments) {
  const unsigned seed = env_number("ROAD_KILL_SEED", 41);
  const unsigned kills = env_number("ROAD_KILLS", 12);
  std::printf("kill road: ROAD_KILL_SEED=%u ROAD_KILLS=%u\n", seed, kills);
  std::mt19937 draw(seed);
  // Filling and submitting take a little while, so a kill after the command lands while the engine works.
  // A held form's engine id is the id of the command that filled it, so each submit names its pick. The
  // second slot's engine meets a code wall at its first submit, which waits for a code.
  auto slow = [](Json answer) { return Json::array({{{"do", "sleep"}, {"ms", 100}}, std::move(answer)}); };
  const Json fill = slow({{"do", "answer"}, {"kind", "held"}, {"hold_id", "$id"}});
  const Json sent = slow({{"do", "answer"}, {"kind", "submitted"}});
  scenario_ = {{"commands", {{"hold", fill}, {"submit", sent}}}};
  scenario_["ports"][std::string(kSecondSlotPort)] = {
      {"commands",
       {{"hold", fill}, {"submit", Json::array({slow({{"do", "answer"}, {"kind", "code_wall"}}), sent})}}}};

  int next_pick = 0;
  std::vector<std::string> offered;
  std::map<std::string, Json> offered_picks;
  auto offer_next = [&] {
    const std::string id = "kill-pick-" + std::to_string(++next_pick);
    Json p = pick(id, "Company " + std::to_string(next_pick));
    p["auto_mode"] = next_pick % 5 == 0;  // a few submit at once, without a hold
    offered_picks[id] = p;
    offer(std::move(p));
    offered.push_back(id);
  };
  for (int i = 0; i < 3; ++i) offer_next();
  start_child();

  std::map<std::string, int> moments;
  for (unsigned k = 0; k < kills; ++k) {
    offer_next();
    const unsigned kind = std::uniform_int_distribution<unsigned>(0, 4)(draw);
    const unsigned after = std::uniform_int_distribution<unsigned>(1, 40)(draw);
    const bool away_long = std::uniform_int_distribution<unsigned>(0, 2)(draw) == 0;
    bool reached = false;
    if (kind == 0) {
      const std::size_t fills = engine_lines("hold").size();
      reached = wait_until([&] { return engine_lines("hold").size() > fills; }, kMomentBound);
      ++moments["fill"];
    } else if (kind == 1) {
      const std::size_t submits = engine_lines("submit").size();
      reached = wait_until([&] { return engine_lines("submit").size() > submits; }, kMomentBound);
      ++moments["submit"];
    } else if (kind == 2) {
      const std::size_t requests = requests_now();
      reached = wait_until([&] { return requests_now() >= requests + after; }, kMomentBound);
      ++moments["after requests"];
    } else if (kind == 3) {
      // The pull's reply has left the backend with the pick just offered.
      const std::string id = offered.back();
      reached = wait_until([&] { return backend_->road->delivered_to(device_token_, id); }, kMomentBound);
      ++moments["after a pull"];
    } else {
      const std::size_t walls = backend_->office->code_walls().size();
      reached = wait_until([&] { return backend_->office->code_walls().size() > walls; }, kMomentBound);
      ++moments["code wall"];
    }
    // A moment may never come (no form is held to submit while the account's pace holds the next fill): the
    // kill then lands wherever the road is, which is as good a moment as any.
    if (!reached) ++moments["not reached"];
    kill_child();
    if (away_long) moments["holds expired while away"] += expire_holds_while_away(offered_picks);
    start_child();
  }
  std::printf(
      "kill road: %d starts; moments: fill %d, submit %d, after requests %d, after a pull %d, code wall %d "
      "(not "
      "reached %d); holds expired while away %d\n",
      starts_, moments["fill"], moments["submit"], moments["after requests"], moments["after a pull"],
      moments["code wall"], moments["not reached"], moments["holds expired while away"]);

  // A form that waits on a code wall now gets no code: its hold runs out, and the worker files its receipt.
  auto end_waiting_walls = [&] {
    for (const std::string& id : backend_->office->hold_ids()) {
      if (backend_->office->hold(id).value("status", "") == "awaiting_code") backend_->office->run_out(id);
    }
  };

  // Run on until every pick the worker took is settled at the backend and nothing is left on disk.
  auto unsettled = [&] {
    std::set<std::string> open;
    const auto receipted = picks_with(backend_->office->receipts());
    const auto parked = picks_with(backend_->office->parks());
    const auto acked = acked_ids();
    for (const std::string& id : acked) {
      if (!receipted.contains(id) && !parked.contains(id)) open.insert(id);
    }
    // A pick a pull handed over is this worker's: never left unacknowledged.
    for (const std::string& id : offered) {
      if (backend_->road->delivered_to(device_token_, id) && !acked.contains(id))
        open.insert(id + "(unacked)");
    }
    return open;
  };
  // The last start still has the rest of the road to run (pulls, fills, holds, receipts), which on a loaded
  // machine takes longer than one step's bound.
  const bool settled = wait_until(
      [&] {
        end_waiting_walls();
        return unsettled().empty() && held_on_disk().empty() && pending_receipts_on_disk().empty() &&
               kept_parks_on_disk().empty() && kept_queue_on_disk().empty();
      },
      3 * kRoadBound);
  std::ostringstream left;
  for (const std::string& id : unsettled()) left << id << ' ';
  EXPECT_TRUE(settled) << "picks taken but never submitted nor parked: " << left.str()
                       << "; holds on disk " << held_on_disk().size() << ", kept receipts "
                       << pending_receipts_on_disk().size() << ", kept parks " << kept_parks_on_disk().size()
                       << ", kept queue " << kept_queue_on_disk().size();

  // No pick was submitted twice: one engine submit, and one receipt key, per pick.
  const auto submits = submits_per_pick();
  EXPECT_FALSE(submits.contains("(a form no fill held)")) << "a submit of a form no fill held";
  for (const auto& [pick_id, n] : submits) EXPECT_LE(n, 1) << pick_id << " was submitted " << n << " times";
  for (const auto& [pick_id, keys] : receipt_keys_per_pick()) EXPECT_EQ(keys.size(), 1u) << pick_id;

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
  std::printf("kill road: %zu picks offered, %zu taken, %d approved holds, %zu receipts, %zu parks\n",
              offered.size(), acked_ids().size(), approved, receipted.size(), parked.size());
  EXPECT_GT(approved, 0);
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
