// The kill road: the worker runs as a child process (road-worker) against the in-process fake backend and the
// stand-in engine, and is killed with SIGKILL at many moments (as a fill runs, as a submit runs, and after a
// number of backend requests drawn from a seeded generator), then started again over the same data directory.
// At the end, run without kills until the work settles, every approved hold has been submitted once, parked or
// refilled, and no pick was submitted twice. Every moment is an event (an engine command recorded, a request
// recorded by the backend), never a guessed time.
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
  // A held form's engine id is the id of the command that filled it, so each submit names its pick.
  auto slow = [](Json answer) { return Json::array({{{"do", "sleep"}, {"ms", 100}}, std::move(answer)}); };
  scenario_ = {{"commands",
                {{"hold", slow({{"do", "answer"}, {"kind", "held"}, {"hold_id", "$id"}})},
                 {"submit", slow({{"do", "answer"}, {"kind", "submitted"}})}}}};

  int next_pick = 0;
  std::vector<std::string> offered;
  auto offer_next = [&] {
    const std::string id = "kill-pick-" + std::to_string(++next_pick);
    Json p = pick(id, "Company " + std::to_string(next_pick));
    p["auto_mode"] = next_pick % 5 == 0;  // a few submit at once, without a hold
    offer(std::move(p));
    offered.push_back(id);
  };
  for (int i = 0; i < 3; ++i) offer_next();
  start_child();

  std::map<std::string, int> moments;
  for (unsigned k = 0; k < kills; ++k) {
    offer_next();
    const unsigned kind = std::uniform_int_distribution<unsigned>(0, 2)(draw);
    const unsigned after = std::uniform_int_distribution<unsigned>(1, 40)(draw);
    bool reached = false;
    if (kind == 0) {
      const std::size_t fills = engine_lines("hold").size();
      reached = wait_until([&] { return engine_lines("hold").size() > fills; });
      ++moments["fill"];
    } else if (kind == 1) {
      const std::size_t submits = engine_lines("submit").size();
      reached = wait_until([&] { return engine_lines("submit").size() > submits; });
      ++moments["submit"];
    } else {
      const std::size_t requests = requests_now();
      reached = wait_until([&] { return requests_now() >= requests + after; });
      ++moments["after requests"];
    }
    // A moment may never come (no form is held to submit while the account's pace holds the next fill): the
    // kill then lands wherever the road is, which is as good a moment as any.
    if (!reached) ++moments["not reached"];
    kill_child();
    start_child();
  }
  std::printf("kill road: %d starts; moments: fill %d, submit %d, after requests %d (not reached %d)\n", starts_,
              moments["fill"], moments["submit"], moments["after requests"], moments["not reached"]);

  // Run on until every pick the worker took is settled at the backend and nothing is left on disk.
  auto unsettled = [&] {
    std::set<std::string> open;
    const auto receipted = picks_with(backend_->office->receipts());
    const auto parked = picks_with(backend_->office->parks());
    for (const std::string& id : acked_ids()) {
      if (!receipted.contains(id) && !parked.contains(id)) open.insert(id);
    }
    return open;
  };
  // The last start still has the rest of the road to run (pulls, fills, holds, receipts), which on a loaded
  // machine takes longer than one step's bound.
  const bool settled = wait_until(
      [&] {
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
