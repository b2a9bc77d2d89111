// Opening and refilling holds against the fake backend and a stand-in engine in slot 0: what is sent, what
// is recorded, and what each refusal leaves behind.
#include "worker/hold_open.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "hold_fixture.hpp"
#include "sidecar/pool.hpp"
#include "support/lock_violations.hpp"
#include "worker/shots.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Reply;
using test::kNow;
using test::make_pick;

// Writes a time as the server would send it, so replies can be given as offsets from kNow.
std::string at(SysTime t) {
  return format_rfc3339(t);
}

class OpenHold : public test::EngineHoldTest {
 protected:
  void SetUp() override {
    EngineHoldTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before app_ is used.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(claim_slot(*app_->pool, "p1", false)) << "slot 0 serves p1 with a live engine";
    // The default for every upload. A test that needs a refusal scripts an answer for the one
    // path, and that answer is used first.
    fake_->route("PUT", "/storage/v1/object/upload/sign/*", [](const fake::RecordedRequest&) {
      return Reply::json({{"Key", "snapshots/x.jpg"}});
    });
    fake_->route("POST", path("worker-hold/park"), [](const fake::RecordedRequest& r) {
      return Reply::json({{"ok", true}, {"pick_id", r.json()["pick_id"]}, {"status", "parked"}});
    });
  }

  // A snapshot written where the engine writes it: inside the pick's own shots folder.
  std::string write_snapshot(const std::string& pick_id, const std::string& bytes) {
    // The result is dereferenced unchecked, so only pass pick ids that shots_dir accepts.
    const fs::path folder = *shots_dir(pick_id);
    fs::create_directories(folder);
    std::ofstream(folder / "held.jpg", std::ios::binary) << bytes;
    return (folder / "held.jpg").string();
  }

  // A finished fill with one field and a resume. It names no snapshot, so nothing is uploaded
  // unless a test sets snapshot_path. The digest is not computed from any bytes; the tests only
  // check that it is passed on.
  RunOutcome outcome() {
    RunOutcome o;
    o.engine = *parse_json(R"({"gates":{"email":true},"all_gates_pass":true,"outcome":"held"})");
    HoldField f;
    f.field_group = "contact";
    f.label = "Email";
    f.display_value = "a@b.c";
    f.source = "bank";
    f.ordinal = 1;
    o.fields = {f};
    o.resume.filename = "cv.pdf";
    o.resume.format = "pdf";
    o.resume.attached = true;
    o.snapshot_sha256 = "5eed";
    o.hold_id = "engine-hold-1";
    return o;
  }

  // The upload URL has no host and is taken relative to the backend. The tests look the upload up
  // by its path alone, without the query.
  Reply open_reply(std::string expires_at, std::string server_now = "2027-01-15T08:00:00Z") {
    return Reply::json({{"hold_id", "h1"},
                        {"expires_at", std::move(expires_at)},
                        {"server_now", std::move(server_now)},
                        {"upload_url", "/storage/v1/object/upload/sign/snapshots/h1.jpg?token=t"}});
  }

  // Only warnings from the worker's own log target, so lines from other parts don't disturb the
  // exact comparisons.
  std::vector<std::string> warnings() const {
    return logs_.messages_at(log::Level::Warn, "sorvin_worker_lib::worker");
  }
};

// Follows one hold all the way: a failed first attempt, the retry, the upload, the engine's
// window, and then the state, the file and the slot.
TEST_F(OpenHold, AFirstHoldIsRegisteredUploadedAlignedAndRecorded) {
  clock_.set_utc(kNow);
  // A server error is retried inside open_hold, which the caller sees only as success.
  fake_->script("POST", path("worker-hold/open"), Reply::error(503, "E_INTERNAL"));
  // Ten minutes ahead of the server's clock, written with a +02:00 offset.
  fake_->script("POST", path("worker-hold/open"), open_reply("2027-01-15T10:10:05+02:00", at(kNow + 5s)));
  RunOutcome o = outcome();
  o.snapshot_path = write_snapshot("p1", "JPEGBYTES");
  // 10:10:05 at +02:00 is 08:10:05 UTC, ten minutes after the server time in the same reply.
  const auto expiry = *parse_rfc3339("2027-01-15T08:10:05Z");
  clock_.set_utc(kNow - 2h);  // this computer's clock is off: the window is counted on the server's

  ASSERT_TRUE(open_hold(*app_, o, "engine-hold-1", std::nullopt, make_pick("p1", "Acme"), 0));

  const auto opens = fake_->requests_to("POST", path("worker-hold/open"));
  ASSERT_EQ(opens.size(), 2u);
  // The key is made up anew by open_hold, so it is read from the first request and spliced into
  // the expected body.
  const std::string key = opens[0].json()["idempotency_key"];
  EXPECT_EQ(opens[1].body, opens[0].body) << "a retry sends the same body and key";
  // Compared as text to fix the order of the keys and to show that missing values are sent as null
  // instead of being left out.
  EXPECT_EQ(opens[0].body,
            R"({"pick_id":"p1","idempotency_key":")" + key +
                R"(","fields":[{"field_group":"contact","label":"Email","display_value":"a@b.c",)"
                R"("source":"bank","bank_value":null,"refusal_reason":null,"credit_used":false,)"
                R"("ordinal":1}],"resume_filename":"cv.pdf","resume_format":"pdf",)"
                R"("gates":{"email":true},"all_gates_pass":true,"snapshot_sha256":"5eed"})");

  const auto puts = fake_->requests_to("PUT", "/storage/v1/object/upload/sign/snapshots/h1.jpg");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "JPEGBYTES");
  EXPECT_EQ(puts[0].header("content-type"), "image/jpeg");

  const auto beats = engine_lines("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["hold_id"], "engine-hold-1");
  // 08:10:05 less the server's 08:00:05 is 600. Counted on this computer's clock, which says
  // 06:00:00, it would have been 7805.
  EXPECT_EQ(beats[0]["seconds"], 600);

  auto state = app_->state->lock();
  ASSERT_TRUE(state->held_picks.contains("p1"));
  const HeldPick& held = state->held_picks.at("p1");
  EXPECT_EQ(held.hold_id, "h1");
  EXPECT_EQ(held.engine_hold_id, "engine-hold-1");
  // The form as filled is kept with the hold, just as it was sent.
  EXPECT_EQ(held.fields, o.fields);
  EXPECT_EQ(held.resume_filename, "cv.pdf");
  EXPECT_EQ(held.resume_format, "pdf");
  EXPECT_EQ(held.expires_at, expiry);
  EXPECT_EQ(held.refill_count, 0);
  EXPECT_EQ(held.slot, 0u);
  // A new hold starts with none of its later stages set: no code window, no closed engine, no
  // edits under way, no wall outcome.
  EXPECT_FALSE(held.code_expires_at || held.engine_closed || held.applying_edits || held.wall_outcome);
  // The server's time comes from the reply and holds although the local clock is two hours behind.
  EXPECT_EQ(server_now(*state, clock_), kNow + 5s);
  ASSERT_EQ(state->today_rows.size(), 1u);
  EXPECT_EQ(state->today_rows[0].text, "Held for you \u00b7 Acme");
  EXPECT_EQ(state->today_rows[0].mark, LogMark::asked);
  // An opened hold is still in progress and doesn't count as finished.
  EXPECT_EQ(state->finished_count, 0u);
  // Let go before the file is read and the pool lock is taken for the slot.
  state.unlock();
  const auto cache = load_held_picks(held_picks_path());
  // The file is keyed by the server's hold id, while held_picks is keyed by the pick id.
  ASSERT_TRUE(cache.contains("h1"));
  EXPECT_EQ(cache.at("h1").pick, make_pick("p1", "Acme"));
  EXPECT_EQ(slot_pick(0), "p1") << "the slot keeps serving the held form";
  EXPECT_TRUE(warnings().empty());
}

// The hold opens in every row: trouble with the snapshot costs a warning at most, and an
// unreadable expiry falls back to a default window.
TEST_F(OpenHold, SnapshotAndExpiryTable) {
  struct Case {
    const char* name;
    bool snapshot;  // the engine names a snapshot inside the shots folder
    bool outside;   // ... or one outside it
    Reply upload;   // the storage answer
    std::string expires_at;
    std::int64_t window;  // seconds told to the engine
    std::vector<std::string> warnings;
  };
  // An expiry that isn't a time, or has no offset, gives 1200 s from the server's time. A space in
  // place of the T is accepted: 08:01:30 less 08:00:00 is 90. A past expiry gives 0, never a
  // negative number, and 1.999 s gives 1.
  const std::vector<Case> cases = {
      {"no snapshot", false, false, Reply::json({}), at(kNow + 90s), 90, {}},
      {"snapshot outside the shots folder",
       false,
       true,
       Reply::json({}),
       at(kNow + 90s),
       90,
       {"snapshot unreadable: the snapshot is outside the pick's shots folder"}},
      {"upload refused",
       true,
       false,
       Reply::error(403, "E_DENIED"),
       at(kNow + 90s),
       90,
       {"snapshot upload failed: snapshot upload rejected: 403"}},
      {"expiry not a time", false, false, Reply::json({}), "in twenty minutes", 1200, {}},
      {"expiry without an offset", false, false, Reply::json({}), "2027-01-15T07:50:00", 1200, {}},
      {"expiry with a space and an offset",
       false,
       false,
       Reply::json({}),
       "2027-01-15 08:01:30+00:00",
       90,
       {}},
      {"expiry already past", false, false, Reply::json({}), at(kNow - 30s), 0, {}},
      {"a fraction is rounded toward zero", false, false, Reply::json({}), at(kNow + 1999ms), 1, {}},
  };
  // A readable file outside the shots folder, so that only its place can be the reason it isn't
  // uploaded.
  const fs::path elsewhere = temp_.path() / "secret.jpg";
  std::ofstream(elsewhere) << "not for upload";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Matches the server time in open_reply, so here the two clocks agree and the windows follow
    // from the expiry alone.
    clock_.set_utc(kNow);
    logs_.clear();
    fake_->clear_requests();
    // Empties the engine's record, so the single heartbeat counted below belongs to this row.
    fs::remove(record_);
    fake_->clear_scripts();
    fake_->script("POST", path("worker-hold/open"), open_reply(c.expires_at));
    RunOutcome o = outcome();
    if (c.snapshot) {
      fake_->script("PUT", "/storage/v1/object/upload/sign/snapshots/h1.jpg", c.upload);
      o.snapshot_path = write_snapshot("p1", "JPEG");
    }
    if (c.outside) {
      // The pick's own folder exists and holds a good snapshot, so the refusal can't be put down
      // to a missing folder, and the good file must not be sent in its place.
      write_snapshot("p1", "JPEG");
      o.snapshot_path = elsewhere.string();
    }

    ASSERT_TRUE(open_hold(*app_, o, "engine-hold-1", std::nullopt, make_pick("p1", "Acme"), 0));

    // One request also in the row with the 403: a refused upload is not tried again. The file
    // outside the folder leads to no request at all.
    EXPECT_EQ(fake_->count("PUT", "/storage/v1/object/upload/sign/snapshots/h1.jpg"), c.snapshot ? 1u : 0u);
    const auto beats = engine_lines("heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0]["seconds"], c.window);
    EXPECT_EQ(warnings(), c.warnings);
    auto state = app_->state->lock();
    EXPECT_EQ(state->held_picks.at("p1").expires_at, hold_expiry(c.expires_at, kNow));
    // The check above uses hold_expiry for the expected value too, so the fallback is also
    // compared with plain numbers.
    if (c.window == 1200) {
      EXPECT_EQ(state->held_picks.at("p1").expires_at, kNow + 1200s);
    }
  }
}

// Opening the hold and talking to the engine are separate: the hold is recorded even if the slot
// has no engine or has moved on to another pick, and then no command is sent.
TEST_F(OpenHold, TheEngineIsToldOnlyWhileTheSlotServesThePick) {
  clock_.set_utc(kNow);
  // Slot 1 has no engine; slot 0 serves another pick by now.
  {
    PoolGuard lock = lock_pool(*app_->pool);
    // Gives slot 1 a pick without starting an engine, which claim_slot would do.
    set_slot_pick(app_->pool->pool, 1, "p2");
  }
  fake_->script("POST", path("worker-hold/open"), open_reply(at(kNow + 60s)));
  ASSERT_TRUE(open_hold(*app_, outcome(), "e2", std::nullopt, make_pick("p2", "Beta"), 1));
  fake_->script("POST", path("worker-hold/open"), open_reply(at(kNow + 60s)));
  // Slot 0 has a live engine, but it serves p1. A heartbeat for p3 would reach the wrong form.
  ASSERT_TRUE(open_hold(*app_, outcome(), "e3", std::nullopt, make_pick("p3", "Gamma"), 0));
  fake_->script("POST", path("worker-hold/open"), Reply::error(409, "E_CONFLICT"));
  // The refusal path must hold back as well: abandoning or freeing slot 0 here would destroy p1's
  // form.
  EXPECT_FALSE(open_hold(*app_, outcome(), "e3", std::nullopt, make_pick("p3", "Gamma"), 0));
  EXPECT_TRUE(engine_lines("heartbeat").empty());
  EXPECT_TRUE(engine_lines("abandon").empty());
  EXPECT_EQ(slot_pick(0), "p1") << "another pick's slot is left alone";
  EXPECT_TRUE(app_->state->lock()->held_picks.contains("p2"));

  // A failed heartbeat is only a warning.
  scenario_["commands"]["heartbeat"] = fake::Json::array({{{"do", "error"}, {"code", "E_GONE"}}});
  fake_->script("POST", path("worker-hold/open"), open_reply(at(kNow + 60s)));
  {
    PoolGuard lock = lock_pool(*app_->pool);
    // An engine reads its scenario only as it starts, so the running one is ended to make the
    // changed heartbeat answer count.
    kill_slot(app_->pool->pool, 0);
  }
  // Has to be written before claim_slot starts the new engine on the next line.
  std::ofstream(temp_.path() / "scenario.json") << dump_json(scenario_);
  ASSERT_TRUE(claim_slot(*app_->pool, "p1", false));
  // Drops what the earlier opens logged, among them the refused one, since the warnings are
  // compared exactly.
  logs_.clear();
  ASSERT_TRUE(open_hold(*app_, outcome(), "e1", std::nullopt, make_pick("p1", "Acme"), 0));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"could not align the engine hold window: engine error: E_GONE"});
}

// After every refusal the engine's form is abandoned and the slot is freed. What differs is what
// becomes of the pick: back to the queue, parked with the server, or neither.
TEST_F(OpenHold, FirstHoldRefusalTable) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // True for the hold budget too: open_hold deals with that refusal itself, so its caller has no
    // error to handle.
    bool ok;
    std::string error;
    std::optional<std::string> park_detail;
    bool requeued;
  };
  // A refused token doesn't park the pick. Other codes park it and name the code in the detail,
  // including E_UNREACHABLE after six dropped connections and E_INTERNAL for a reply that lacks
  // its fields.
  const std::vector<Case> cases = {
      {"hold budget", {Reply::error(409, "E_HOLD_BUDGET")}, true, "", std::nullopt, true},
      {"refused token",
       {Reply::error(401, "E_DEVICE_TOKEN_INVALID")},
       false,
       "hold-open refused: E_DEVICE_TOKEN_INVALID",
       std::nullopt,
       false},
      {"another code",
       {Reply::error(409, "E_PICK_GONE")},
       false,
       "hold-open refused: E_PICK_GONE",
       "the server refused the hold (E_PICK_GONE)",
       false},
      {"unreachable after every attempt", std::vector<Reply>(6, Reply::close_connection()), false,
       "hold-open refused: E_UNREACHABLE", "the server refused the hold (E_UNREACHABLE)", false},
      {"malformed reply",
       {Reply::json({{"hold_id", "h1"}})},
       false,
       "hold-open refused: E_INTERNAL",
       "the server refused the hold (E_INTERNAL)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    fake_->clear_requests();
    {
      auto state = app_->state->lock();
      state->pick_queue.clear();
      // Another pick is already waiting, so the test can tell whether p1 goes back to the front or
      // to the end.
      state->pick_queue.push_back(QueuedPick{make_pick("q1", "Other"), SteadyTime{}, false});
      state->today_rows.clear();
    }
    // The row before freed the slot, so p1 claims it again. In the first row the claim from SetUp
    // still stands.
    if (!slot_pick(0)) {
      ASSERT_TRUE(claim_slot(*app_->pool, "p1", false));
    }
    for (const auto& r : c.replies) fake_->script("POST", path("worker-hold/open"), r);

    auto result = open_hold(*app_, outcome(), "engine-hold-1", std::nullopt, make_pick("p1", "Acme"), 0);

    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_EQ(result.error(), c.error);
    }
    const auto abandons = engine_lines("abandon");
    ASSERT_EQ(abandons.size(), 1u);
    EXPECT_EQ(abandons[0]["hold_id"], "engine-hold-1");
    // The engine gets one fixed text whatever the code was; the code itself goes only into the
    // park detail and the error.
    EXPECT_EQ(abandons[0]["reason"], "the server refused the hold");
    EXPECT_EQ(slot_pick(0), std::nullopt) << "the slot is free for the next fill";
    const auto parks = fake_->requests_to("POST", path("worker-hold/park"));
    ASSERT_EQ(parks.size(), c.park_detail ? 1u : 0u);
    if (c.park_detail) {
      EXPECT_EQ(parks[0].json()["park_reason"], "engine_error");
      EXPECT_EQ(parks[0].json()["blocked_reason"], *c.park_detail);
    }
    auto state = app_->state->lock();
    EXPECT_FALSE(state->held_picks.contains("p1"));
    // Only the budget refusal adds to the queue. A parked pick must not be there as well, or it
    // would be filled again.
    ASSERT_EQ(state->pick_queue.size(), c.requeued ? 2u : 1u);
    if (c.requeued) {
      EXPECT_EQ(state->pick_queue.front().pick.pick_id, "p1");
      // Marked as acked, unlike the pick that was queued by the test.
      EXPECT_TRUE(state->pick_queue.front().acked);
      EXPECT_TRUE(state->today_rows.empty()) << "no row for a requeue";
    }
  }
  // The entry in the file is written only for a hold the server granted, so no row leaves one.
  EXPECT_TRUE(load_held_picks(held_picks_path()).empty());
}

// Adds a refill queue and sets the clock to kNow, so that expiries given as offsets from it can be
// worked out by hand.
class Refill : public OpenHold {
 protected:
  void SetUp() override {
    OpenHold::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    clock_.set_utc(kNow);
    auto state = app_->state->lock();
    // h1 is queued twice, once as expired offline, next to an unrelated h0. The tests expect only
    // h0 to remain, so entries are removed by hold id and all duplicates go together.
    state->refills = {RefillItem{make_pick("p0", "Zero"), "h0", 0, false},
                      RefillItem{make_pick("p1", "Acme"), "h1", 1, false},
                      RefillItem{make_pick("p1", "Acme"), "h1", 1, true}};
  }
  std::vector<std::string> refill_holds() {
    std::vector<std::string> out;
    for (const auto& r : app_->state->lock()->refills) out.push_back(r.hold_id);
    return out;
  }
};

// Passing a RefillItem sends the form to the refill endpoint under the existing hold id. The
// server may hand back a changed pick, and from then on that version is used everywhere.
TEST_F(Refill, ARenewedHoldKeepsThePickTheServerHandsBack) {
  PullPick renamed = make_pick("p1", "Acme Renamed");
  fake_->script("POST", path("worker-hold/refill"),
                Reply::json({{"hold_id", "h1"},
                             {"expires_at", at(kNow + 300s)},
                             {"refill_count", 2},
                             {"server_now", "not a time"},
                             {"pull_item", held_pick_json(renamed)}}));
  // The refill reply brings no upload URL, so a fresh one is asked for separately, by hold id.
  fake_->script("POST", path("worker-hold/snapshot-url"),
                Reply::json({{"upload_url", "/storage/v1/object/upload/sign/snapshots/h1-2.jpg?token=t"}}));
  // The last readable server time. The refill's own is "not a time", so the window is 300 less 3,
  // which is 297 s.
  app_->state->lock()->server_clock = ServerReading{kNow + 3s, clock_.boot_now()};
  RunOutcome o = outcome();
  o.snapshot_path = write_snapshot("p1", "AGAIN");

  ASSERT_TRUE(open_hold(*app_, o, "engine-hold-2", RefillItem{make_pick("p1", "Acme"), "h1", 1, false},
                        make_pick("p1", "Acme"), 0));

  const auto sent = fake_->requests_to("POST", path("worker-hold/refill"));
  ASSERT_EQ(sent.size(), 1u);
  const fake::Json body = sent[0].json();
  EXPECT_EQ(body["hold_id"], "h1");
  EXPECT_EQ(body["snapshot_sha256"], "5eed");
  EXPECT_EQ(body["fields"].size(), 1u);
  EXPECT_EQ(fake_->requests_to("POST", path("worker-hold/snapshot-url"))[0].body, R"({"hold_id":"h1"})");
  const auto puts = fake_->requests_to("PUT", "/storage/v1/object/upload/sign/snapshots/h1-2.jpg");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "AGAIN");
  ASSERT_EQ(engine_lines("heartbeat").size(), 1u);
  EXPECT_EQ(engine_lines("heartbeat")[0]["seconds"], 297) << "counted on the server's last readable clock";

  EXPECT_EQ(refill_holds(), std::vector<std::string>{"h0"});
  auto state = app_->state->lock();
  const HeldPick& held = state->held_picks.at("p1");
  EXPECT_EQ(held.pick, renamed);
  // Taken from the reply, not worked out by adding one to the item's count.
  EXPECT_EQ(held.refill_count, 2);
  EXPECT_EQ(held.engine_hold_id, "engine-hold-2");
  EXPECT_EQ(server_now(*state, clock_), kNow + 3s) << "a server time that does not parse changes nothing";
  EXPECT_EQ(state->today_rows.at(0).text, "Held for you again \u00b7 Acme Renamed");
  // Holding the form again doesn't finish it either.
  EXPECT_EQ(state->finished_count, 0u);
  state.unlock();
  // The file gets the renamed pick too, so a restart would not bring the old name back.
  EXPECT_EQ(load_held_picks(held_picks_path()).at("h1").pick, renamed);
}

// The server may hand the form back under another pick id: the slot then serves that id, so closing the
// form later frees it.
TEST_F(Refill, APickHandedBackUnderAnotherIdTakesTheSlotOver) {
  // The slot changes over to the new id only if it still serves the pick that was filled. If it
  // has moved on to p5, it stays with p5.
  for (const bool slot_moved_on : {false, true}) {
    SCOPED_TRACE(slot_moved_on ? "the slot serves another pick by now" : "the slot serves the filled pick");
    {
      auto state = app_->state->lock();
      state->held_picks.clear();
    }
    {
      PoolGuard lock = lock_pool(*app_->pool);
      // Set directly under the pool lock, without claiming, because only the name matters here and
      // not the engine.
      app_->pool->pool.slots.at(0).pick = slot_moved_on ? "p5" : "p1";
    }
    fake_->script("POST", path("worker-hold/refill"),
                  Reply::json({{"hold_id", "h1"},
                               {"expires_at", at(kNow + 300s)},
                               {"refill_count", 2},
                               {"server_now", at(kNow)},
                               {"pull_item", held_pick_json(make_pick("p7", "Acme"))}}));
    ASSERT_TRUE(open_hold(*app_, outcome(), "engine-hold-2",
                          RefillItem{make_pick("p1", "Acme"), "h1", 1, false}, make_pick("p1", "Acme"), 0));

    // Copied out, so the state lock is gone at the end of this line, before the slot functions are
    // called.
    const HeldPick held = app_->state->lock()->held_picks.at("p7");
    EXPECT_EQ(held.pick.pick_id, "p7");
    EXPECT_EQ(slot_pick(0), slot_moved_on ? "p5" : "p7");
    EXPECT_EQ(slot_serves_pick(*app_, 0, "p7"), !slot_moved_on);
    // Releasing names the pick as well as the slot, which is why p5 is left in place while p7 is
    // freed. With the old id kept in the slot, this call would have freed nothing.
    release_slot_pick(*app_, held.slot, held.pick.pick_id);
    EXPECT_EQ(slot_pick(0), slot_moved_on ? std::optional<std::string>("p5") : std::nullopt);
  }
}

TEST_F(Refill, NoFreshSnapshotTargetIsOnlyAWarning) {
  // No pull_item in this reply, so the pick given to open_hold is the one kept.
  fake_->script("POST", path("worker-hold/refill"),
                Reply::json({{"hold_id", "h1"},
                             {"expires_at", at(kNow + 300s)},
                             {"refill_count", 1},
                             {"server_now", at(kNow)}}));
  fake_->script("POST", path("worker-hold/snapshot-url"), Reply::error(404, "E_HOLD_NOT_FOUND"));
  RunOutcome o = outcome();
  o.snapshot_path = write_snapshot("p1", "AGAIN");
  // The form is held again without a new picture: the missing URL stops the upload, not the hold.
  ASSERT_TRUE(open_hold(*app_, o, "e", RefillItem{make_pick("p1", "Acme"), "h1", 1, false},
                        make_pick("p1", "Acme"), 0));
  EXPECT_EQ(warnings(), std::vector<std::string>{"no fresh snapshot URL: E_HOLD_NOT_FOUND"});
  EXPECT_EQ(app_->state->lock()->held_picks.at("p1").pick, make_pick("p1", "Acme"));
}

// Every refusal ends the refill for good: engine form abandoned, slot freed, shots removed, queue
// entries gone, one more finished. The code decides only the result, the row and whether the file
// entry stays.
TEST_F(Refill, RefusalTable) {
  struct Case {
    const char* name;
    Reply reply;
    bool offline;
    bool ok;
    std::optional<std::string> row;
  };
  // The first three codes mean the server has already settled the hold, so they count as success
  // and write a row. The offline flag changes only that row's text. An unknown code or a malformed
  // reply is an error and writes none, even for a hold that expired offline.
  const Case cases[] = {
      {"not open", Reply::error(409, "E_HOLD_NOT_OPEN"), false, true, "Timed out \u00b7 Acme"},
      {"not found", Reply::error(404, "E_HOLD_NOT_FOUND"), false, true, "Timed out \u00b7 Acme"},
      {"exhausted", Reply::error(409, "E_REFILL_EXHAUSTED"), false, true, "Timed out \u00b7 Acme"},
      {"exhausted, expired offline", Reply::error(409, "E_REFILL_EXHAUSTED"), true, true,
       "Your computer was offline when this expired \u00b7 Acme"},
      {"an unknown code", Reply::error(409, "E_ODD"), false, false, std::nullopt},
      {"malformed", Reply::json({{"hold_id", "h1"}}), true, false, std::nullopt},
  };
  // Runs on through the rows, because finished_count is never reset between them.
  std::uint64_t finished = 0;
  test::LockViolations violations;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    remember_held_pick("h1", make_pick("p1", "Acme"));  // kept for the refill since its hold closed
    {
      auto state = app_->state->lock();
      state->today_rows.clear();
      state->refills = {RefillItem{make_pick("p0", "Zero"), "h0", 0, false},
                        RefillItem{make_pick("p1", "Acme"), "h1", 1, c.offline}};
    }
    if (!slot_pick(0)) {
      ASSERT_TRUE(claim_slot(*app_->pool, "p1", false));
    }
    // Left on disk to show that the folder is cleaned up. The outcome doesn't name this file.
    write_snapshot("p1", "OLD");
    fake_->script("POST", path("worker-hold/refill"), c.reply);

    auto result =
        open_hold(*app_, outcome(), "engine-hold-9", RefillItem{make_pick("p1", "Acme"), "h1", 1, c.offline},
                  make_pick("p1", "Acme"), 0);

    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("refill refused: E_")) << result.error();
    }
    const auto abandons = engine_lines("abandon");
    ASSERT_EQ(abandons.size(), 1u);
    EXPECT_EQ(abandons[0]["reason"], "the refill was refused");
    EXPECT_EQ(slot_pick(0), std::nullopt);
    EXPECT_FALSE(fs::exists(*shots_dir("p1")));
    EXPECT_EQ(refill_holds(), std::vector<std::string>{"h0"});
    // A hold the server moved on leaves the file, written with the state lock let go.
    EXPECT_EQ(load_held_picks(held_picks_path()).contains("h1"), !c.ok);
    EXPECT_TRUE(violations.taken().empty());
    auto state = app_->state->lock();
    // Exactly one per refusal, whether the result was success or an error.
    EXPECT_EQ(state->finished_count, ++finished);
    EXPECT_FALSE(state->held_picks.contains("p1"));
    ASSERT_EQ(state->today_rows.size(), c.row ? 1u : 0u);
    if (c.row) {
      EXPECT_EQ(state->today_rows[0].text, *c.row);
      EXPECT_EQ(state->today_rows[0].mark, LogMark::asked);
    }
  }
  // Two rows answer with that code, and both log it, offline or not.
  EXPECT_EQ(logs_.count("the server had already moved Acme on (E_REFILL_EXHAUSTED); not refilling"), 2);
  // The requests are not cleared between the rows, so this covers all of them.
  EXPECT_TRUE(fake_->requests_to("POST", path("worker-hold/park")).empty()) << "a refused refill never parks";
}

TEST(SnapshotDir, RemovalIsQuietForMissingFoldersAndForeignIds) {
  test::TempDataDir temp;
  test::LogCapture logs;
  // The inner folder makes sure that the removal goes through nested folders and not just an empty
  // one.
  fs::create_directories(temp.data_dir() / "shots" / "p1" / "inner");
  // last-parked sits next to the pick folders, so taking its name for a pick id would delete what
  // it holds.
  fs::create_directories(temp.data_dir() / "shots" / "last-parked" / "p2");
  remove_snapshot_dir("p1");
  // The same call again finds nothing to remove and must stay silent.
  remove_snapshot_dir("p1");
  remove_snapshot_dir("last-parked");
  // Followed as a path, this would lead out of the shots folder to the data directory itself.
  remove_snapshot_dir("..");
  EXPECT_FALSE(fs::exists(temp.data_dir() / "shots" / "p1"));
  EXPECT_TRUE(fs::exists(temp.data_dir() / "shots" / "last-parked" / "p2"));
  // Neither the missing folder nor the refused names leave a line in the log.
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace sorvin
