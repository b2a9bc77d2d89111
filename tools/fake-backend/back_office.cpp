/*
 * Plays the server side of a worker's protocol in memory: each POST route checks the device token,
 * changes one shared State under its mutex and answers in JSON. A pick's hold is opened, decided,
 * possibly refilled, then ended by a receipt or a park. Decisions reach the worker through a long
 * poll that sleeps on the State's condition variable, and an optional thread approves holds by
 * itself. Tests drive and inspect the same State through the BackOffice methods. Routes refer to
 * the State weakly, so the BackOffice object decides how long it lives. Snapshot and restore carry
 * most of it from one run to the next.
 */
#include "back_office.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lockbox_sealer.hpp"

namespace sorvin::fake {
namespace {

// An empty string counts as text here, so `{"pick_id": ""}` passes, while a null, a number or a
// missing member does not. A body that is not an object gives false instead of an exception.
bool has_text(const Json& obj, const char* name) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(name);
  return it != obj.end() && it->is_string();
}

Reply bad_request(const std::string& why) {
  return Reply::error(400, "E_BAD_REQUEST", why);
}

// A UUID-shaped id from a counter, so ids are unique, plain and readable in a failing test.
std::string make_id(std::uint64_t n) {
  // 24 characters of prefix, 12 hex digits and the terminator need 37 bytes. The counter is padded
  // to 12 digits, so 26 ends in 00000000001a and ids sort as text in the order they were made.
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

// Methods ending in `_locked` expect the caller to hold `mu` already. The mutex is not recursive,
// so locking it again inside one of them would hang.
struct BackOffice::State {
  // Filled in before the routes are registered and not changed afterwards, which is why the device
  // and pick checks may read it without `mu`.
  Options options;
  FakeBackend* fake = nullptr;  // outlives the layer (its storage holds the resume bytes)
  mutable std::mutex mu;
  // Shared by waiting decision polls and the approval thread, so wake-ups use notify_all:
  // notify_one could wake a waiter that has no use for the change.
  std::condition_variable changed;
  // Set once by stop() and not cleared again. From then on polls answer without waiting and the
  // approval thread ends.
  bool stopping = false;
  // One counter serves holds, receipts, resumes and sealed boxes. It is saved with the snapshot so
  // that ids made after a restore do not repeat those in the restored data.
  std::uint64_t next_id = 1;

  std::map<std::string, Json> holds;
  struct HoldOwner {
    std::string device_token;
    std::int64_t expires_at = 0;  // Unix seconds
    bool ran_out = false;         // expired by time while open (not by the person)
    bool commanded = false;       // a heartbeat handed it out as "refill_hold"
    bool settled = false;         // its pick's receipt or park came: the hold never runs out after that
  };
  std::map<std::string, HoldOwner> hold_owners;  // by hold id; kept out of `holds`, which tests and
                                                 // the control routes show
  std::string request_device;                    // the device token of the request being handled (under `mu`)
  // By hold id. An entry stays after use, so every later refill of that hold carries the same
  // item.
  std::map<std::string, Json> refill_items;
  std::vector<Json> parks;
  std::vector<Json> code_walls;
  // Oldest first. The poll relies on that order to let a later decision on a hold replace an
  // earlier one.
  std::deque<Json> decisions;        // not yet handed to a poll
  std::vector<Json> decisions_made;  // every decision, in order
  // Approvals due (`approve_after`), and the thread that gives them.
  struct Approval {
    std::chrono::steady_clock::time_point due;
    std::string hold_id;
    Json refill_count;  // the hold's when it was scheduled: a refill since makes it stale
  };
  std::vector<Approval> approvals;
  std::thread approver;
  std::size_t decision_polls_waiting = 0;  // polls held open right now
  std::vector<Json> edits_applied;
  std::vector<Json> receipts;

  // The lockbox public key of each computer, by the device token of its pairing: a new pairing is a new
  // device and provisions its own. `lockbox_key` is the last one stored (what drops are sealed to).
  std::map<std::string, std::string> lockbox_keys;
  Json lockbox_key = nullptr;
  std::vector<Json> boxes;
  std::vector<Json> lockbox_notices;
  std::vector<Json> lockbox_acks;
  std::vector<std::string> portal_requeues;

  std::map<std::string, Json> resumes;
  std::vector<std::string> retired;
  // Handed to the next requeue request and then emptied, so each list set by a test is given out
  // once.
  std::vector<std::string> requeued_resume_parks;
  std::size_t resume_parks_requeues = 0;

  std::map<std::string, Json> workshop_files;
  std::vector<Json> resume_texts;
  std::vector<Json> workshop_failures;
  std::vector<Json> crash_reports;

  // Replies already given, by path and idempotency key.
  std::map<std::pair<std::string, std::string>, Json> replies;
  // Receipts taken whose reply is lost on the way (the connection drops after the receipt was filed).
  int receipt_replies_to_lose = 0;

  // The shown callers hold `mu`, so a clock supplied through the options must not call a
  // BackOffice method that locks it.
  std::int64_t now() const { return options.now ? options.now() : unix_now(); }
  std::string new_id() { return make_id(next_id++); }

  // The caller holds `mu` (and notifies `changed` after).
  void push_decision_locked(Json decision) {
    // The status is written to the hold as well as to the queue because the poll keeps a decision
    // only while the two agree. A decision on an unknown hold, or one without a status, is queued
    // without changing any hold.
    auto hold = holds.find(text_member(decision, "hold_id"));
    if (hold != holds.end() && has_text(decision, "status")) hold->second["status"] = decision["status"];
    decisions_made.push_back(decision);
    decisions.push_back(std::move(decision));
  }

  // A decision on a known hold, in the poll's shape; the caller holds `mu`.
  bool decide_locked(const std::string& hold_id, const std::string& status) {
    // The current status is not checked: a hold that was already decided takes the new status, and
    // its older decision is dropped from the queue once the poll sees the mismatch. An unknown
    // hold gives false and queues nothing.
    auto it = holds.find(hold_id);
    if (it == holds.end()) return false;
    const Json& h = it->second;
    push_decision_locked({{"hold_id", hold_id},
                          {"pick_id", h["pick_id"]},
                          {"status", status},
                          {"expires_at", h["expires_at"]},
                          {"refill_count", h["refill_count"]},
                          {"decided", status != "expired"}});
    return true;
  }

  std::chrono::steady_clock::time_point steady_now() const {
    return options.steady_now ? options.steady_now() : std::chrono::steady_clock::now();
  }

  // Approval after `approve_after`, of the hold as it is now (a refill schedules its own); the caller
  // holds `mu`.
  void schedule_approval_locked(const std::string& hold_id) {
    if (!options.approve_after) return;
    // The hold must already be in `holds`: indexing the map with an unknown id would add an empty
    // entry. Earlier approvals of the same hold are left in the list and are recognised as stale
    // by their refill count when they come due.
    approvals.push_back({steady_now() + *options.approve_after, hold_id, holds[hold_id]["refill_count"]});
    // The new approval may be due before the one the thread is sleeping for, so the thread has to
    // look again.
    changed.notify_all();
  }

  // Sleeps until the next approval is due (or one is added, or the layer stops) and approves the holds
  // still open by then, unless they were refilled since.
  void approve_when_due() {
    // The lock is held for the whole loop except inside the waits, so the checks of a hold and its
    // approval cannot be split by a request.
    std::unique_lock lock(mu);
    while (!stopping) {
      if (approvals.empty()) {
        changed.wait(lock);
        continue;
      }
      // Searched afresh on every turn, since requests may add approvals and a restore may clear
      // them while the thread waits. An iterator kept across a wait could point into storage that
      // is gone.
      auto next = std::min_element(approvals.begin(), approvals.end(),
                                   [](const Approval& a, const Approval& b) { return a.due < b.due; });
      if (steady_now() < next->due) {
        // A test's clock does not wake anyone when it moves: look at it again shortly.
        if (options.steady_now) {
          changed.wait_for(lock, std::chrono::milliseconds{10});
        } else {
          changed.wait_until(lock, next->due);
        }
        continue;
      }
      // Moved out first because the erase invalidates `next`, and the hold id and count are still
      // needed below.
      const Approval due = std::move(*next);
      approvals.erase(next);
      // Expiry goes before approval: a hold whose time ran out by the moment its approval comes
      // due is reported as expired, not approved.
      expire_due_holds_locked();
      auto hold = holds.find(due.hold_id);
      // Say a hold is opened at count 0 and refilled before its approval is due. The first
      // approval carries 0, finds 1 and is dropped; the one scheduled by the refill carries 1 and
      // goes through.
      if (hold != holds.end() && text_member(hold->second, "status") == "open" &&
          hold->second["refill_count"] == due.refill_count) {
        decide_locked(due.hold_id, "approved");
        changed.notify_all();
      }
    }
  }

  // Holds whose time is up are expired from now on: open ones, and approved ones (waiting on a code too)
  // whose receipt never came, as when the worker was away between the approval and the submit. Each is
  // reported to the decision polls that ask about it. The caller holds `mu`.
  void expire_due_holds_locked() {
    // Read once, so all holds in a pass are judged against the same moment. No timer runs this
    // pass: it happens when an approval comes due or when expired holds are asked for or forced.
    const std::int64_t t = now();
    for (auto& [id, owner] : hold_owners) {
      Json& h = holds[id];
      const std::string status = text_member(h, "status");
      // Skipping a hold that is already "expired" keeps it from being reported again at each pass.
      if (status != "open" && status != "approved" && status != "awaiting_code") continue;
      // The last second counts as over: with `expires_at` 100, the hold is left alone at 99 and
      // expires at 100.
      if (owner.settled || owner.expires_at > t) continue;
      // Set only here, which lets take_expired_holds tell a timeout from an "expired" that a test
      // gave through decide().
      owner.ran_out = true;
      decide_locked(id, "expired");
      changed.notify_all();
    }
  }

  // The pick's receipt or park came: its holds are done with. One still waiting (open, on a code) or run out
  // meanwhile ends with `end_status` ("submitted", "parked"): it is listed as expired no more and never
  // refilled, whenever the worker could file what it kept. A decided one keeps the person's decision. The
  // caller holds `mu`.
  void settle_holds_of_locked(const std::string& pick_id, const char* end_status) {
    for (auto& [id, owner] : hold_owners) {
      Json& h = holds[id];
      if (text_member(h, "pick_id") != pick_id) continue;
      // Set for decided holds too: an approved hold would otherwise still expire after its receipt
      // had been filed.
      owner.settled = true;
      const std::string status = text_member(h, "status");
      // Written straight to the hold, with no decision queued. A pending "expired" decision then
      // no longer matches the status, and the next poll removes it instead of delivering it.
      if (status == "open" || status == "awaiting_code" || status == "expired") h["status"] = end_status;
    }
    changed.notify_all();
  }

  bool device_ok(const RecordedRequest& req) const {
    const auto token = req.header("X-Sorvin-Device-Token");
    if (!token || token->empty()) return false;
    // With no check configured, any token that is present and not empty is accepted.
    return !options.device_token_ok || options.device_token_ok(*token);
  }

  bool delivered(const RecordedRequest& req, const Json& body) const {
    if (!options.pick_delivered) return true;
    return options.pick_delivered(req.header("X-Sorvin-Device-Token").value_or(""),
                                  text_member(body, "pick_id"));
  }
};

namespace {

using StatePtr = std::shared_ptr<BackOffice::State>;
using Body = std::function<Reply(BackOffice::State&, const Json& body)>;

enum class PickRule { none, delivered };

// A worker endpoint: the device token checked, the body parsed, the pick checked (`PickRule::delivered`: the
// body's pick was handed to this device), and a key already seen on this path answered with the reply it got
// the first time (with "replayed" set where the reply has that member).
void endpoint(FakeBackend& fake, const StatePtr& state, const std::string& path, Body handle,
              PickRule rule = PickRule::none) {
  // The routes belong to the fake and can outlive the BackOffice. A strong pointer here would keep
  // the State alive with them; with the weak one, late requests get a 503. While a request runs,
  // its locked pointer keeps the State in place.
  std::weak_ptr<BackOffice::State> weak = state;
  fake.route("POST", "/functions/v1/" + path, [weak, path, handle, rule](const RecordedRequest& req) {
    auto s = weak.lock();
    if (!s) return Reply::error(503, "E_INTERNAL", "gone");
    if (!s->device_ok(req)) return Reply::error(401, "E_DEVICE_TOKEN_INVALID");
    const Json body = req.json();
    if (!body.is_object()) return bad_request("the body is not a JSON object");
    // Like the device check, this runs before `mu` is taken, so the test's own hook may call
    // BackOffice methods without blocking on itself.
    if (rule == PickRule::delivered && !s->delivered(req, body)) {
      return Reply::error(404, "E_NOT_FOUND", "no such pick for this worker");
    }
    const std::string key = text_member(body, "idempotency_key");
    std::unique_lock lock(s->mu);
    // An empty key turns replay off: the request is handled each time and its reply is not
    // remembered.
    if (!key.empty()) {
      // The new body is not compared with the first one, so a reused key gets the old reply
      // whatever it carries. The same key on another path is a separate entry.
      if (auto it = s->replies.find({path, key}); it != s->replies.end()) {
        // Changed on a copy: the stored reply keeps the "replayed" value it was given with.
        Json again = it->second;
        if (again.is_object() && again.contains("replayed")) again["replayed"] = true;
        return Reply::json(again);
      }
    }
    // Valid only during this handler call, as the next request overwrites it. Handlers read it to
    // tie a hold or a lockbox key to the device that asked.
    s->request_device = req.header("X-Sorvin-Device-Token").value_or("");
    Reply reply = handle(*s, body);
    // Only successes are remembered. After a 409, for example, the same key is handled again and
    // can succeed once the state has changed.
    if (!key.empty() && reply.status >= 200 && reply.status < 300) {
      Json stored = Json::parse(reply.body, nullptr, false);
      if (!stored.is_discarded()) s->replies[{path, key}] = std::move(stored);
      // The reply is stored before the connection is dropped, so a retry with the same key gets it
      // as replayed. With the counter at 1, the first request is filed and closed, and the retry
      // returns above without reaching this count.
      if (path == "worker-receipt" && s->receipt_replies_to_lose > 0) {
        --s->receipt_replies_to_lose;
        return Reply::close_connection();
      }
    }
    return reply;
  });
}

Json new_hold(BackOffice::State& s, const std::string& pick_id, const Json& fields) {
  Json h = Json::object();
  h["hold_id"] = s.new_id();
  h["pick_id"] = pick_id;
  h["status"] = "open";
  h["refill_count"] = 0;
  // This text is for display in replies. Expiry is judged by the number in the hold's HoldOwner,
  // so both have to be set together, here and on refill.
  h["expires_at"] = rfc3339(s.now() + s.options.hold_life_seconds);
  h["fields"] = fields;
  return h;
}

std::string snapshot_upload_url(const std::string& hold_id) {
  // The `.invalid` top-level domain is reserved and does not resolve, so these URLs work only if
  // the test setup answers for them. The same hold gets the same URL each time.
  return "https://storage.example.invalid/storage/v1/object/upload/sign/snapshots/" + hold_id +
         ".jpg?token=signed";
}

void install_holds(FakeBackend& fake, const StatePtr& state) {
  endpoint(
      fake, state, "worker-hold/open",
      [](BackOffice::State& s, const Json& b) {
        // The gates are checked only for being present: their values, and `all_gates_pass` being
        // false, do not stop the hold from opening.
        if (!has_text(b, "pick_id") || !b.contains("fields") || !b["fields"].is_array() ||
            !b.contains("gates") || !b.contains("all_gates_pass") || !has_text(b, "snapshot_sha256")) {
          return bad_request("not a hold-open body");
        }
        Json h = new_hold(s, text_member(b, "pick_id"), b["fields"]);
        const std::string id = h["hold_id"];
        s.holds[id] = h;
        // The device token decides which worker later receives the refill command. The remaining
        // flags start false by their defaults.
        s.hold_owners[id] = {s.request_device, s.now() + s.options.hold_life_seconds};
        // Comes after the hold is stored, because scheduling reads its refill count from `holds`.
        s.schedule_approval_locked(id);
        return Reply::json({{"hold_id", id},
                            {"expires_at", h["expires_at"]},
                            {"server_now", rfc3339(s.now())},
                            {"upload_url", snapshot_upload_url(id)}});
      },
      PickRule::delivered);
  endpoint(fake, state, "worker-hold/refill", [](BackOffice::State& s, const Json& b) {
    const std::string id = text_member(b, "hold_id");
    auto it = s.holds.find(id);
    if (it == s.holds.end()) return Reply::error(404, "E_HOLD_NOT_FOUND");
    Json& h = it->second;
    const std::string status = text_member(h, "status");
    // Still held (open, waiting for a code) or run out: refillable. Decided by the person: not any more.
    if (status != "open" && status != "awaiting_code" && status != "expired") {
      return Reply::error(409, "E_HOLD_NOT_OPEN");
    }
    // Checked before anything is changed, so a refusal leaves the hold as it was. With a limit of
    // 2, counts 0 and 1 may be refilled and 2 is refused.
    if (h["refill_count"].get<std::int64_t>() >= s.options.max_refills) {
      return Reply::error(409, "E_REFILL_EXHAUSTED");
    }
    h["refill_count"] = h["refill_count"].get<std::int64_t>() + 1;
    // Reopening makes any queued "expired" or earlier decision outdated, and the raised count does
    // the same to a pending approval.
    h["status"] = "open";
    h["expires_at"] = rfc3339(s.now() + s.options.hold_life_seconds);
    BackOffice::State::HoldOwner& owner = s.hold_owners[id];
    owner.expires_at = s.now() + s.options.hold_life_seconds;
    // Both flags are cleared so that the next time this hold runs out it is handed out again as a
    // new "refill_hold" command.
    owner.ran_out = false;
    owner.commanded = false;
    // Optional: without new fields the hold keeps those it had.
    if (b.contains("fields")) h["fields"] = b["fields"];
    s.schedule_approval_locked(id);
    Json reply = {{"hold_id", id},
                  {"expires_at", h["expires_at"]},
                  {"refill_count", h["refill_count"]},
                  {"server_now", rfc3339(s.now())}};
    if (auto item = s.refill_items.find(id); item != s.refill_items.end()) reply["pull_item"] = item->second;
    return Reply::json(reply);
  });
  endpoint(fake, state, "worker-hold/snapshot-url", [](BackOffice::State& s, const Json& b) {
    const std::string id = text_member(b, "hold_id");
    if (s.holds.count(id) == 0) return Reply::error(404, "E_HOLD_NOT_FOUND");
    return Reply::json({{"upload_url", snapshot_upload_url(id)}});
  });
  endpoint(
      fake, state, "worker-hold/park",
      [](BackOffice::State& s, const Json& b) {
        if (!has_text(b, "pick_id") || !has_text(b, "park_reason")) return bad_request("not a park body");
        s.parks.push_back(b);
        // Ends every hold of the pick, not just one: the park names a pick and may come after
        // several holds were opened for it.
        s.settle_holds_of_locked(text_member(b, "pick_id"), "parked");
        return Reply::json({{"ok", true}, {"pick_id", b["pick_id"]}, {"status", "parked"}});
      },
      PickRule::delivered);
  endpoint(fake, state, "worker-hold/code-wall", [](BackOffice::State& s, const Json& b) {
    const std::string id = text_member(b, "hold_id");
    auto it = s.holds.find(id);
    if (it == s.holds.end()) return Reply::error(404, "E_HOLD_NOT_FOUND");
    if (text_member(b, "wall") != "email_code_wall") return bad_request("unknown wall");
    // A standing "approved" decision stops matching here and is removed at the next poll. The hold
    // then waits for a further decision, which decide() accepts in this status.
    it->second["status"] = "awaiting_code";
    s.code_walls.push_back(b);
    return Reply::json({{"hold_id", id},
                        {"status", "awaiting_code"},
                        {"code_expires_at", rfc3339(s.now() + 600)},
                        {"server_now", rfc3339(s.now())}});
  });
  endpoint(fake, state, "worker-hold/edits-applied", [](BackOffice::State& s, const Json& b) {
    if (!b.contains("applied") || !b["applied"].is_array()) return bad_request("not an edits report");
    s.edits_applied.push_back(b);
    return Reply::json(
        {{"ok", true}, {"applied_count", b["applied"].size()}, {"server_now", rfc3339(s.now())}});
  });
}

// The decision long poll: answers at once with the decisions for the asked holds, else waits for one to be
// pushed until `max_wait_seconds` (capped) pass.
void install_decisions(FakeBackend& fake, const StatePtr& state) {
  std::weak_ptr<BackOffice::State> weak = state;
  // Registered directly instead of through endpoint(), whose handlers have no access to the lock.
  // This one must release it while it sleeps, and it keeps no replies by key.
  fake.route("POST", "/functions/v1/worker-hold/decision", [weak](const RecordedRequest& req) {
    auto s = weak.lock();
    if (!s) return Reply::error(503, "E_INTERNAL", "gone");
    if (!s->device_ok(req)) return Reply::error(401, "E_DEVICE_TOKEN_INVALID");
    const Json body = req.json();
    if (!body.is_object() || !body.contains("hold_ids") || !body["hold_ids"].is_array() ||
        !body.contains("max_wait_seconds") || !body["max_wait_seconds"].is_number_unsigned()) {
      return bad_request("not a decision poll");
    }
    std::set<std::string> asked;
    for (const Json& id : body["hold_ids"]) {
      if (id.is_string()) asked.insert(id.get<std::string>());
    }
    // The shorter of the two wins: a poll that asks for 30 seconds under a cap of 2 seconds is
    // held for 2. A request for 0 is answered at once.
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::seconds(body["max_wait_seconds"].get<std::uint64_t>()), s->options.max_decision_hold);
    std::unique_lock lock(s->mu);
    // A decision on a hold of this account stands while the hold keeps that status: every poll that asks
    // about the hold gets it (the worker's decision loop and its job loop both poll). One on a hold the
    // account does not know is handed to one poll.
    auto take = [&] {
      Json out = Json::array();
      std::map<std::string, std::size_t> at;  // hold id -> its place in `out`
      for (auto it = s->decisions.begin(); it != s->decisions.end();) {
        const std::string hold_id = text_member(*it, "hold_id");
        auto hold = s->holds.find(hold_id);
        const bool standing = hold != s->holds.end();
        if (standing && text_member(hold->second, "status") != text_member(*it, "status")) {
          // Done for every outdated entry met on the way, whether or not this poll asked about its
          // hold, so the queue does not keep decisions nobody can receive.
          it = s->decisions.erase(it);  // overtaken (a refill reopened the hold, or a later decision)
          continue;
        }
        if (asked.count(hold_id) > 0) {
          // One entry per hold, the newest. A hold that expired at count 0, was refilled and
          // expired again at count 1 may have two matching "expired" entries; the second takes the
          // place of the first.
          if (auto seen = at.find(hold_id); seen != at.end()) {
            out[seen->second] = *it;
          } else {
            at[hold_id] = out.size();
            out.push_back(*it);
          }
          if (!standing) {
            it = s->decisions.erase(it);
            continue;
          }
        }
        ++it;
      }
      return out;
    };
    Json found = take();
    if (found.empty() && wait.count() > 0) {
      ++s->decision_polls_waiting;
      s->changed.notify_all();
      // Fixed before the loop, so wake-ups for other holds do not lengthen the wait. This is the
      // system's steady clock even when a test supplies its own for approvals.
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (found.empty() && !s->stopping) {
        if (s->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
          // One last look: a decision may have been queued just as the time ran out.
          found = take();
          break;
        }
        found = take();
      }
      --s->decision_polls_waiting;
    }
    // A poll that timed out or was stopped gets the same reply shape with an empty list, not an
    // error.
    return Reply::json({{"decisions", found}, {"server_now", rfc3339(s->now())}});
  });
}

void install_receipts(FakeBackend& fake, const StatePtr& state) {
  endpoint(
      fake, state, "worker-receipt",
      [](BackOffice::State& s, const Json& b) {
        // The key is required here because a later receipt for the same pick finds this one's
        // reply by it. `hold_id` has to be present but may be null.
        if (!has_text(b, "pick_id") || !has_text(b, "idempotency_key") || !b.contains("hold_id")) {
          return bad_request("not a receipt");
        }
        const bool handoff = b.contains("clicked") && text_member(b, "outcome") == "handed_off";
        // One receipt per pick: a second one (another key) is answered with the first, marked replayed.
        if (!handoff) {
          for (const Json& earlier : s.receipts) {
            // Receipts with "clicked" are not taken as the pick's first receipt, so a handoff does
            // not block the ordinary receipt that may follow it.
            if (text_member(earlier, "pick_id") != text_member(b, "pick_id") || earlier.contains("clicked"))
              continue;
            auto first = s.replies.find({"worker-receipt", text_member(earlier, "idempotency_key")});
            // Happens when the earlier receipt came with an empty key, for which no reply is
            // stored. The new one is then filed as if it were the first.
            if (first == s.replies.end()) break;
            Json again = first->second;
            again["replayed"] = true;
            // The repeat is recorded too, so receipts() shows both bodies. Adding to the vector
            // can move its storage and end the loop's references, so the function has to return
            // right after.
            s.receipts.push_back(b);
            return Reply::json(again);
          }
        }
        s.receipts.push_back(b);
        // A handoff ends the pick's open holds as "submitted" too, although its reply says
        // "handed_off".
        s.settle_holds_of_locked(text_member(b, "pick_id"), "submitted");
        if (handoff) {
          // A handoff gets no receipt id and no upload URL.
          return Reply::json(
              {{"ok", true}, {"pick_id", b["pick_id"]}, {"status", "handed_off"}, {"replayed", false}});
        }
        const std::string id = s.new_id();
        return Reply::json(
            {{"receipt_id", id},
             {"upload_url", "https://storage.example.invalid/storage/v1/object/upload/sign/receipts/" + id +
                                ".jpg?token=signed"},
             {"replayed", false}});
      },
      PickRule::delivered);
}

void install_lockbox(FakeBackend& fake, const StatePtr& state) {
  endpoint(fake, state, "worker-register/lockbox/key", [](BackOffice::State& s, const Json& b) {
    const std::string key = text_member(b, "public_key");
    // Only length and padding are tested. Whether the text decodes to a key comes out later, when
    // seal_box_for_worker uses it.
    if (key.size() != 43 || key.find('=') != std::string::npos) return bad_request("not a public key");
    auto [stored, fresh] = s.lockbox_keys.try_emplace(s.request_device, key);
    // Sending the same key again from one device succeeds, while a different key is refused and
    // leaves the first in place.
    if (!fresh && stored->second != key) return Reply::error(409, "E_LOCKBOX_KEY_SET");
    s.lockbox_key = key;
    // Taking 16 characters is within bounds because the length was checked above.
    return Reply::json({{"key_id", "kid_" + key.substr(0, 16)}});
  });
  endpoint(fake, state, "worker-register/lockbox/pull", [](BackOffice::State& s, const Json& b) {
    if (!b.contains("limit") || !b["limit"].is_number_unsigned()) return bad_request("no limit");
    const auto limit = b["limit"].get<std::size_t>();
    Json boxes = Json::array();
    for (const Json& box : s.boxes) {
      // Boxes are copied, not removed: pulling again returns the same oldest ones until they are
      // acknowledged. The limit does not apply to notices, so a limit of 0 still returns them all.
      if (boxes.size() >= limit) break;
      boxes.push_back(box);
    }
    return Reply::json({{"boxes", boxes}, {"notices", s.lockbox_notices}});
  });
  endpoint(fake, state, "worker-register/lockbox/ack", [](BackOffice::State& s, const Json& b) {
    if (!b.contains("results") || !b["results"].is_array() || !b.contains("notices_seen") ||
        !b["notices_seen"].is_array()) {
      return bad_request("not an acknowledgement");
    }
    s.lockbox_acks.push_back(b);
    // Results and seen notices go into one set, and both lists are then filtered by `box_id`. An
    // id from either list can therefore close a box and a notice alike.
    std::set<std::string> done;
    for (const Json& r : b["results"]) done.insert(text_member(r, "box_id"));
    for (const Json& n : b["notices_seen"]) {
      if (n.is_string()) done.insert(n.get<std::string>());
    }
    const auto before = s.boxes.size() + s.lockbox_notices.size();
    auto gone = [&](const Json& row) { return done.count(text_member(row, "box_id")) > 0; };
    s.boxes.erase(std::remove_if(s.boxes.begin(), s.boxes.end(), gone), s.boxes.end());
    s.lockbox_notices.erase(std::remove_if(s.lockbox_notices.begin(), s.lockbox_notices.end(), gone),
                            s.lockbox_notices.end());
    // Counts rows removed, not ids sent. With two boxes and one notice, acknowledging one box and
    // the notice gives 3 - 1 - 0 = 2; an unknown id adds nothing.
    return Reply::json({{"closed", before - s.boxes.size() - s.lockbox_notices.size()}});
  });
  endpoint(fake, state, "worker-register/picks/requeue-portal-parks",
           [](BackOffice::State& s, const Json& b) {
             if (!has_text(b, "portal_host")) return bad_request("no host");
             s.portal_requeues.push_back(text_member(b, "portal_host"));
             // The host is only recorded: no pick is put back, and the list is empty every time.
             return Reply::json({{"requeued", Json::array()}});
           });
}

// The storage name of a resume's bytes. Upload, confirm, download and add_resume all have to build
// it here, or they would look for the bytes under different names.
std::string resume_object(const std::string& id) {
  return "resumes/" + id;
}

void install_resumes(FakeBackend& fake, const StatePtr& state) {
  // The handlers keep this plain pointer because they are registered on the same object it points
  // to.
  FakeBackend* storage = &fake;
  endpoint(fake, state, "worker-register/resume", [](BackOffice::State& s, const Json& b) {
    if (!has_text(b, "name") || !has_text(b, "format") || !has_text(b, "sha256") ||
        !b.contains("size_bytes") || !b["size_bytes"].is_number_unsigned() || b.contains("version")) {
      return bad_request("not a resume");
    }
    const std::string id = s.new_id();
    Json r = {{"id", id},
              {"version", 1},
              {"name", b["name"]},
              {"format", b["format"]},
              {"sha256", b["sha256"]},
              {"size_bytes", b["size_bytes"]}};
    s.resumes[id] = r;
    return Reply::json({{"id", id},
                        {"version", 1},
                        {"name", b["name"]},
                        {"format", b["format"]},
                        {"sha256", b["sha256"]},
                        {"replayed", false}});
  });
  endpoint(fake, state, "worker-register/resume/upload-url", [](BackOffice::State& s, const Json& b) {
    const std::string id = text_member(b, "id");
    if (s.resumes.count(id) == 0) return Reply::error(404, "E_NOT_FOUND");
    return Reply::json({{"id", id},
                        {"upload_url", "https://storage.example.invalid/storage/v1/object/upload/sign/" +
                                           resume_object(id) + "?token=signed"},
                        {"path", resume_object(id)},
                        {"expires_in", 600}});
  });
  endpoint(fake, state, "worker-register/resume/upload-confirm",
           [storage](BackOffice::State& s, const Json& b) {
             const std::string id = text_member(b, "id");
             if (s.resumes.count(id) == 0) return Reply::error(404, "E_NOT_FOUND");
             // Asks the storage whether the bytes arrived instead of believing the request.
             // Missing bytes give `ok` false with a normal reply, and neither size nor hash is
             // compared.
             const bool present = storage->object(resume_object(id)).has_value();
             s.resumes[id]["confirmed"] = present;
             return Reply::json({{"ok", present}, {"uploaded_at", rfc3339(s.now())}});
           });
  endpoint(fake, state, "worker-register/resume/download-url",
           [storage](BackOffice::State& s, const Json& b) {
             const std::string id = text_member(b, "id");
             auto it = s.resumes.find(id);
             if (it == s.resumes.end()) return Reply::error(404, "E_NOT_FOUND");
             // A known resume without bytes gets its own error. Tests can set this up by calling
             // add_resume with `with_bytes` false. The "confirmed" mark plays no part.
             if (!storage->object(resume_object(id))) return Reply::error(409, "E_RESUME_NO_BYTES");
             const Json& r = it->second;
             return Reply::json({{"id", id},
                                 {"download_url", "https://storage.example.invalid/storage/v1/object/sign/" +
                                                      resume_object(id) + "?token=signed"},
                                 {"sha256", r["sha256"]},
                                 {"format", r["format"]},
                                 {"size_bytes", r["size_bytes"]},
                                 {"name", r["name"]},
                                 {"expires_in", 600}});
           });
  endpoint(fake, state, "worker-register/resume/retire", [](BackOffice::State& s, const Json& b) {
    const std::string id = text_member(b, "id");
    // Only the record goes; the bytes stay in storage. A second retirement under a new key finds
    // nothing and gets a 404.
    if (s.resumes.erase(id) == 0) return Reply::error(404, "E_NOT_FOUND");
    s.retired.push_back(id);
    return Reply::json({{"ok", true}});
  });
  std::weak_ptr<BackOffice::State> weak = state;
  // No idempotency key on this one: every request is answered afresh.
  fake.route("POST", "/functions/v1/worker-register/picks/requeue-resume-parks",
             [weak](const RecordedRequest& req) {
               auto s = weak.lock();
               if (!s) return Reply::error(503, "E_INTERNAL", "gone");
               if (!s->device_ok(req)) return Reply::error(401, "E_DEVICE_TOKEN_INVALID");
               std::lock_guard lock(s->mu);
               // Counts each accepted request, including those that find no picks to hand out.
               ++s->resume_parks_requeues;
               Json out = Json::array();
               for (const auto& id : s->requeued_resume_parks) out.push_back(id);
               s->requeued_resume_parks.clear();
               return Reply::json({{"requeued", out}});
             });
}

void install_workshop(FakeBackend& fake, const StatePtr& state) {
  endpoint(fake, state, "worker-register/resume/text", [](BackOffice::State& s, const Json& b) {
    if (!has_text(b, "workshop_id") || !has_text(b, "sha256") || !has_text(b, "text")) {
      return bad_request("not a resume text");
    }
    s.resume_texts.push_back(b);
    return Reply::json({{"ok", true}});
  });
  endpoint(fake, state, "worker-register/resume/workshop-file", [](BackOffice::State& s, const Json& b) {
    auto it = s.workshop_files.find(text_member(b, "workshop_id"));
    // Refused until a test has set a file for this workshop id. After that the same reply is given
    // to each new request.
    if (it == s.workshop_files.end()) return Reply::error(409, "E_WORKSHOP_STATE");
    return Reply::json(it->second);
  });
  endpoint(fake, state, "worker-register/resume/workshop-failed", [](BackOffice::State& s, const Json& b) {
    if (!has_text(b, "workshop_id") || !has_text(b, "error_code")) return bad_request("not a failure report");
    s.workshop_failures.push_back(b);
    // A fixed answer: nothing is refunded or looked up here.
    return Reply::json({{"ok", true}, {"ignored", false}, {"refunded", true}});
  });
}

void install_crash_reports(FakeBackend& fake, const StatePtr& state) {
  endpoint(fake, state, "worker-crash-report", [](BackOffice::State& s, const Json& b) {
    for (const char* member :
         {"app_version", "os", "kind", "message", "backtrace", "log_tail", "device_id"}) {
      // Presence is enough, so a null value passes. The first absent member is named: without "os"
      // the reply says "missing os".
      if (!b.contains(member)) return bad_request(std::string("missing ") + member);
    }
    s.crash_reports.push_back(b);
    return Reply::json({{"ok", true}});
  });
}

}  // namespace

std::unique_ptr<BackOffice> BackOffice::install(FakeBackend& fake, Options options) {
  auto state = std::make_shared<State>();
  // Must come before the routes and the thread, both of which read the options.
  state->options = std::move(options);
  state->fake = &fake;
  install_holds(fake, state);
  install_decisions(fake, state);
  install_receipts(fake, state);
  install_lockbox(fake, state);
  install_resumes(fake, state);
  install_workshop(fake, state);
  install_crash_reports(fake, state);
  if (state->options.approve_after) {
    // A plain pointer is enough because stop() joins the thread, and the destructor calls stop()
    // before the State can go.
    State* raw = state.get();
    state->approver = std::thread([raw] { raw->approve_when_due(); });
  }
  return std::unique_ptr<BackOffice>(new BackOffice(std::move(state)));
}

BackOffice::~BackOffice() {
  stop();
}

void BackOffice::stop() {
  {
    // Set under the lock so that a waiter cannot check the flag, miss the notification and then go
    // to sleep.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // Joined after the lock is released, since the thread needs `mu` to wake and finish. A second
  // call finds nothing to join, so stop() may be called by hand before the destructor.
  if (state_->approver.joinable()) state_->approver.join();
}

Json BackOffice::hold(const std::string& hold_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->holds.find(hold_id);
  // An unknown id gives null. Otherwise the caller gets a copy, which later requests do not
  // change.
  return it == state_->holds.end() ? Json(nullptr) : it->second;
}

std::vector<std::string> BackOffice::hold_ids() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [id, h] : state_->holds) out.push_back(id);
  return out;
}

void BackOffice::set_refill_pull_item(const std::string& hold_id, Json pick) {
  // The hold need not exist yet: the item waits under its id and is looked up at refill.
  std::lock_guard lock(state_->mu);
  state_->refill_items[hold_id] = std::move(pick);
}

std::vector<Json> BackOffice::parks() const {
  std::lock_guard lock(state_->mu);
  return state_->parks;
}

bool BackOffice::pick_taken_up(const std::string& pick_id) const {
  std::lock_guard lock(state_->mu);
  const State& s = *state_;
  auto names = [&](const Json& j) { return text_member(j, "pick_id") == pick_id; };
  // A hold in any status counts, as do parks and receipts, which may name a pick that never had a
  // hold here.
  return std::any_of(s.holds.begin(), s.holds.end(), [&](const auto& h) { return names(h.second); }) ||
         std::any_of(s.parks.begin(), s.parks.end(), names) ||
         std::any_of(s.receipts.begin(), s.receipts.end(), names);
}

std::vector<Json> BackOffice::code_walls() const {
  std::lock_guard lock(state_->mu);
  return state_->code_walls;
}

void BackOffice::push_decision(Json decision) {
  {
    std::lock_guard lock(state_->mu);
    state_->push_decision_locked(std::move(decision));
  }
  // Notified after the lock is released, so a woken poll can take it at once.
  state_->changed.notify_all();
}

bool BackOffice::decide(const std::string& hold_id, const std::string& status) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->decide_locked(hold_id, status)) return false;
  }
  state_->changed.notify_all();
  return true;
}

std::vector<Json> BackOffice::decisions_made() const {
  std::lock_guard lock(state_->mu);
  return state_->decisions_made;
}

std::size_t BackOffice::decision_polls_waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->decision_polls_waiting;
}

std::vector<Json> BackOffice::edits_applied() const {
  std::lock_guard lock(state_->mu);
  return state_->edits_applied;
}

void BackOffice::lose_receipt_replies(int n) {
  std::lock_guard lock(state_->mu);
  // Replaces the count instead of adding to it, so 0 cancels losses still outstanding.
  state_->receipt_replies_to_lose = n;
}

std::vector<Json> BackOffice::receipts() const {
  std::lock_guard lock(state_->mu);
  return state_->receipts;
}

Json BackOffice::lockbox_key() const {
  std::lock_guard lock(state_->mu);
  return state_->lockbox_key;
}

void BackOffice::push_box(Json box) {
  std::lock_guard lock(state_->mu);
  state_->boxes.push_back(std::move(box));
}

Json BackOffice::take_expired_holds(const std::string& device_token) {
  std::lock_guard lock(state_->mu);
  // Brings statuses up to date first, so a hold that ran out since the last pass is included in
  // this call.
  state_->expire_due_holds_locked();
  Json commands = Json::array();
  for (auto& [id, owner] : state_->hold_owners) {
    const Json& h = state_->holds[id];
    if (owner.device_token != device_token || text_member(h, "status") != "expired") continue;
    // Each timeout yields one command: a second call skips the hold until a refill clears the
    // flag. Holds set to "expired" through decide() are left out, as `ran_out` is false for them.
    if (!owner.ran_out || owner.commanded) continue;
    owner.commanded = true;
    commands.push_back({{"type", "refill_hold"},
                        {"hold_id", id},
                        {"pick_id", h["pick_id"]},
                        {"refill_count", h["refill_count"]}});
  }
  return commands;
}

bool BackOffice::run_out(const std::string& hold_id) {
  std::lock_guard lock(state_->mu);
  auto owner = state_->hold_owners.find(hold_id);
  if (owner == state_->hold_owners.end()) return false;
  // Moves the end to now at the latest and keeps an earlier one. As a hold whose end equals the
  // present has expired, the pass below picks it up at once.
  owner->second.expires_at = std::min(owner->second.expires_at, state_->now());
  state_->expire_due_holds_locked();
  // False when the pass left the hold alone, for instance because its receipt had already settled
  // it.
  return text_member(state_->holds[hold_id], "status") == "expired";
}

Json BackOffice::expired_holds(const std::string& device_token) {
  std::lock_guard lock(state_->mu);
  state_->expire_due_holds_locked();
  Json out = Json::array();
  // Unlike take_expired_holds, this marks nothing and can be repeated. It also lists holds that
  // decide() set to "expired".
  for (const auto& [id, owner] : state_->hold_owners) {
    const Json& h = state_->holds[id];
    if (owner.device_token != device_token || text_member(h, "status") != "expired") continue;
    out.push_back({{"hold_id", id}, {"pick_id", h["pick_id"]}, {"refill_count", h["refill_count"]}});
  }
  return out;
}

std::size_t BackOffice::pending_boxes() const {
  std::lock_guard lock(state_->mu);
  return state_->boxes.size();
}

bool BackOffice::seal_box_for_worker(const std::string& account_id, const std::string& device_id,
                                     const std::string& host, const std::string& username,
                                     const std::string& password) {
  std::lock_guard lock(state_->mu);
  // The key is null until a worker has stored one, and there is nothing to seal to before that.
  if (!state_->lockbox_key.is_string()) return false;
  auto key = decode_public_key(state_->lockbox_key.get<std::string>());
  if (!key) return false;
  DropSpec spec;
  spec.account_id = account_id;
  spec.device_id = device_id;
  spec.box_id = state_->new_id();
  spec.host = host;
  spec.iat = state_->now();
  // Seven days in seconds, 604,800: a box made at 1,000 expires at 605,800.
  spec.exp = spec.iat + 7 * 86'400;
  spec.origin = "phone";
  spec.payload = lockbox_payload_text(username, password);
  Json drop = seal_lockbox_drop(*key, spec);
  // A failed seal adds no box, but the id taken above is used up.
  if (drop.is_null()) return false;
  state_->boxes.push_back(std::move(drop));
  return true;
}

void BackOffice::push_lockbox_notice(Json notice) {
  std::lock_guard lock(state_->mu);
  state_->lockbox_notices.push_back(std::move(notice));
}

std::vector<Json> BackOffice::lockbox_acks() const {
  std::lock_guard lock(state_->mu);
  return state_->lockbox_acks;
}

std::vector<std::string> BackOffice::portal_requeues() const {
  std::lock_guard lock(state_->mu);
  return state_->portal_requeues;
}

void BackOffice::add_resume(const std::string& id, const std::string& name, const std::string& format,
                            const std::string& bytes, const std::string& sha256, bool with_bytes) {
  FakeBackend* fake = nullptr;
  {
    std::lock_guard lock(state_->mu);
    state_->resumes[id] = {{"id", id},         {"version", 1},     {"name", name},
                           {"format", format}, {"sha256", sha256}, {"size_bytes", bytes.size()}};
    fake = state_->fake;
  }
  // Done after `mu` is released, so the write to the fake's storage does not hold up requests
  // waiting for the State.
  if (with_bytes && fake != nullptr) fake->put_object(resume_object(id), bytes);
}

Json BackOffice::resume(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->resumes.find(id);
  return it == state_->resumes.end() ? Json(nullptr) : it->second;
}

std::vector<std::string> BackOffice::retired_resumes() const {
  std::lock_guard lock(state_->mu);
  return state_->retired;
}

void BackOffice::set_requeued_resume_parks(std::vector<std::string> pick_ids) {
  std::lock_guard lock(state_->mu);
  state_->requeued_resume_parks = std::move(pick_ids);
}

std::size_t BackOffice::resume_parks_requeues() const {
  std::lock_guard lock(state_->mu);
  return state_->resume_parks_requeues;
}

void BackOffice::set_workshop_file(const std::string& workshop_id, Json reply) {
  std::lock_guard lock(state_->mu);
  state_->workshop_files[workshop_id] = std::move(reply);
}

std::vector<Json> BackOffice::resume_texts() const {
  std::lock_guard lock(state_->mu);
  return state_->resume_texts;
}

std::vector<Json> BackOffice::workshop_failures() const {
  std::lock_guard lock(state_->mu);
  return state_->workshop_failures;
}

std::vector<Json> BackOffice::crash_reports() const {
  std::lock_guard lock(state_->mu);
  return state_->crash_reports;
}

}  // namespace sorvin::fake

namespace sorvin::fake {

Json BackOffice::snapshot() const {
  // One lock for the whole copy, so that holds, decisions and stored replies all come from the
  // same moment.
  std::lock_guard lock(state_->mu);
  const State& s = *state_;
  // Scheduled approvals, workshop files and reports, resume texts, crash reports and the requeue
  // list and counter are left out. Resume records are saved without their bytes, which are in the
  // fake's storage.
  Json out = Json::object();
  out["next_id"] = s.next_id;
  out["holds"] = s.holds;
  Json owners = Json::object();
  for (const auto& [id, o] : s.hold_owners) {
    owners[id] = {{"device_token", o.device_token},
                  {"expires_at", o.expires_at},
                  {"ran_out", o.ran_out},
                  {"commanded", o.commanded},
                  {"settled", o.settled}};
  }
  out["hold_owners"] = std::move(owners);
  out["refill_items"] = s.refill_items;
  out["parks"] = s.parks;
  out["code_walls"] = s.code_walls;
  out["decisions"] = s.decisions;
  out["decisions_made"] = s.decisions_made;
  out["edits_applied"] = s.edits_applied;
  out["receipts"] = s.receipts;
  out["lockbox_keys"] = s.lockbox_keys;
  out["lockbox_key"] = s.lockbox_key;
  out["boxes"] = s.boxes;
  out["lockbox_notices"] = s.lockbox_notices;
  out["lockbox_acks"] = s.lockbox_acks;
  out["portal_requeues"] = s.portal_requeues;
  out["resumes"] = s.resumes;
  out["retired"] = s.retired;
  Json replies = Json::array();
  // The map's key is a pair, which cannot be a JSON object key, so each entry becomes an array of
  // path, idempotency key and reply.
  for (const auto& [where, reply] : s.replies) replies.push_back({where.first, where.second, reply});
  out["replies"] = std::move(replies);
  return out;
}

bool BackOffice::restore(const Json& saved) {
  if (!saved.is_object()) return false;
  try {
    // Everything is read into this separate State first. A missing member or a wrong type throws
    // before the live State is touched, so a failed restore changes nothing.
    State fresh;
    fresh.next_id = saved.at("next_id").get<std::uint64_t>();
    fresh.holds = saved.at("holds").get<std::map<std::string, Json>>();
    fresh.refill_items = saved.at("refill_items").get<std::map<std::string, Json>>();
    fresh.parks = saved.at("parks").get<std::vector<Json>>();
    fresh.code_walls = saved.at("code_walls").get<std::vector<Json>>();
    for (const Json& d : saved.at("decisions")) fresh.decisions.push_back(d);
    fresh.decisions_made = saved.at("decisions_made").get<std::vector<Json>>();
    fresh.edits_applied = saved.at("edits_applied").get<std::vector<Json>>();
    fresh.receipts = saved.at("receipts").get<std::vector<Json>>();
    // A file saved before holds kept their settling: a hold of a pick with a receipt or park is settled.
    std::set<std::string> ended;
    for (const auto* list : {&fresh.receipts, &fresh.parks}) {
      for (const Json& r : *list) ended.insert(text_member(r, "pick_id"));
    }
    for (const auto& [id, o] : saved.at("hold_owners").get<std::map<std::string, Json>>()) {
      const auto hold = fresh.holds.find(id);
      // A saved flag wins. Without one, the hold's pick is looked up in `ended`: a hold whose pick
      // has a receipt comes back settled and cannot run out later.
      const bool settled = o.contains("settled") ? o.at("settled").get<bool>()
                                                 : hold != fresh.holds.end() &&
                                                       ended.contains(text_member(hold->second, "pick_id"));
      fresh.hold_owners[id] = {o.at("device_token").get<std::string>(),
                               o.at("expires_at").get<std::int64_t>(), o.at("ran_out").get<bool>(),
                               o.at("commanded").get<bool>(), settled};
    }
    fresh.lockbox_keys = saved.at("lockbox_keys").get<std::map<std::string, std::string>>();
    fresh.lockbox_key = saved.at("lockbox_key");
    fresh.boxes = saved.at("boxes").get<std::vector<Json>>();
    fresh.lockbox_notices = saved.at("lockbox_notices").get<std::vector<Json>>();
    fresh.lockbox_acks = saved.at("lockbox_acks").get<std::vector<Json>>();
    fresh.portal_requeues = saved.at("portal_requeues").get<std::vector<std::string>>();
    fresh.resumes = saved.at("resumes").get<std::map<std::string, Json>>();
    fresh.retired = saved.at("retired").get<std::vector<std::string>>();
    for (const Json& r : saved.at("replies")) {
      fresh.replies[{r.at(0).get<std::string>(), r.at(1).get<std::string>()}] = r.at(2);
    }
    // Taken only once the whole input has been read, so requests are not blocked meanwhile and see
    // either the old data or the new, not a mix.
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    s.next_id = fresh.next_id;
    s.holds = std::move(fresh.holds);
    s.hold_owners = std::move(fresh.hold_owners);
    s.refill_items = std::move(fresh.refill_items);
    s.parks = std::move(fresh.parks);
    s.code_walls = std::move(fresh.code_walls);
    s.decisions = std::move(fresh.decisions);
    s.decisions_made = std::move(fresh.decisions_made);
    s.edits_applied = std::move(fresh.edits_applied);
    s.receipts = std::move(fresh.receipts);
    s.lockbox_keys = std::move(fresh.lockbox_keys);
    s.lockbox_key = std::move(fresh.lockbox_key);
    s.boxes = std::move(fresh.boxes);
    s.lockbox_notices = std::move(fresh.lockbox_notices);
    s.lockbox_acks = std::move(fresh.lockbox_acks);
    s.portal_requeues = std::move(fresh.portal_requeues);
    s.resumes = std::move(fresh.resumes);
    s.retired = std::move(fresh.retired);
    s.replies = std::move(fresh.replies);
    // The demo's approvals were timed by the run that ended: the holds still open get theirs anew.
    s.approvals.clear();
    for (const auto& [id, h] : s.holds) {
      // Does nothing when `approve_after` is not set. Holds waiting on a code are not scheduled.
      if (text_member(h, "status") == "open") s.schedule_approval_locked(id);
    }
  } catch (const Json::exception&) {
    return false;
  }
  // Polls already waiting look again, now against the restored holds and decisions.
  state_->changed.notify_all();
  return true;
}

}  // namespace sorvin::fake
