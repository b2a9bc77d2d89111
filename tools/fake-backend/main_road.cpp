/*
 * Plays the account's side of the worker routes over one mutex-guarded State: pairing, pick and
 * task queues, heartbeats, sessions and the needs-you calls. A pull moves a pick out of the queue
 * under a lease; an acknowledgement settles it, or the lease lapses and the pick returns to the
 * front. Pulls sleep on a condition variable that pushes, lapses, restore and stop signal. An
 * answer or hand-off queues the kept copy of a pick again. The callbacks set from outside run with
 * the mutex held, so they must not call methods that take it.
 */
#include "main_road.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace sorvin::fake {
namespace {

// Two digits per byte, so 16 bytes give 32 characters, and the byte 0xaf becomes "af". Each thread
// seeds its own generator, so no lock is needed.
std::string random_hex(std::size_t bytes) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xff);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

// A pick's mode as the worker will read it ("fill" when absent or not a text).
std::string mode_of(const Json& pick) {
  const auto it = pick.find("mode");
  return it != pick.end() && it->is_string() ? it->get<std::string>() : std::string("fill");
}

// A missing member, a non-object or a value that is not a boolean counts as false, so the number 1
// or the text "true" does not set a flag.
bool flag_member(const Json& obj, const char* name) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(name);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// PostgREST's refusal shape.
Reply rpc_refusal(int status, const std::string& message) {
  return Reply::json({{"message", message}, {"code", "P0001"}, {"details", nullptr}, {"hint", nullptr}},
                     status);
}

}  // namespace

// Methods ending in _locked expect the caller to hold `mu`, while pull, ack, pair and rpc take it
// themselves. The mutex is not recursive, so calling one of those four with it held would
// deadlock.
struct MainRoad::State {
  Options options;
  mutable std::mutex mu;
  // Sleeping pulls and wait_for_pulls_waiting both wait here with different conditions, hence
  // notify_all: waking a single waiter could pick one whose condition still fails.
  std::condition_variable changed;
  bool stopping = false;

  std::string pairing_code;           // empty once spent
  std::string account_id = "acct-1";  // the account a pairing joins
  std::set<std::string> device_tokens;
  std::size_t pairings = 0;

  std::deque<Json> queued_picks;
  std::deque<Json> queued_tasks;
  std::set<std::string> delivered;                                     // handed out, not yet acknowledged
  std::map<std::string, std::pair<std::string, std::int64_t>> leases;  // pick -> (device, lease end)
  std::function<bool(const std::string&, const std::string&)> taken_up;
  std::map<std::string, std::string> lapsed;  // pick back in the queue from a lapsed lease -> its device
  std::map<std::string, std::set<std::string>> delivered_by_device;  // device token -> every pick handed out
  std::function<std::size_t()> lockbox_pending;
  std::function<Json(const std::string&)> expired_hold_commands;
  std::function<Json(const std::string&)> expired_holds;
  std::vector<std::string> acked;
  std::size_t pulls_waiting = 0;
  // Keeps a device's pulls from overlapping; these have nothing to do with the pick leases above.
  std::set<std::string> pull_leases;  // device tokens with a pull in progress

  Json state = Json::object();
  std::vector<Json> commands;
  Json last_heartbeat = nullptr;

  // Expired entries stay in the map, so rpc compares the time on each call.
  std::map<std::string, std::int64_t> access_tokens;  // token -> expiry (Unix seconds)
  std::set<std::string> refresh_tokens;
  int refuse_rpcs = 0;
  std::map<std::string, Json> sessions_by_key;  // idempotency key -> the session handed out
  std::size_t sessions_issued = 0;
  std::size_t refreshes_granted = 0;

  Json needs_you = Json::array();
  // Every pick handed out, as it was (a needs-you row names its job; an answer or a hand-off queues it
  // again).
  std::map<std::string, Json> handed_out;
  // The parks filed with the back office, and how many of each pick's were settled (answered, handed off or
  // skipped) from the needs-you list: the list shows the newest park of a pick with one left unsettled.
  std::function<std::vector<Json>()> parks;
  std::map<std::string, std::size_t> settled_parks;

  // Lease ends and token expiry follow this clock, so replacing it moves them without sleeping;
  // the time a pull sleeps is real time all the same.
  std::int64_t now() const { return options.now ? options.now() : unix_now(); }

  bool device_ok(const RecordedRequest& req) const {
    const auto token = req.header("X-Sorvin-Device-Token");
    return token && device_tokens.count(*token) > 0;
  }

  // A new session; the caller holds `mu`.
  Json issue_session_locked() {
    const std::string access = "at_" + random_hex(16);
    const std::string refresh = "rt_" + random_hex(16);
    // With now() at 1000 and a life of 3600 the token ends at 4600, and rpc refuses it from 4600
    // on.
    const std::int64_t expires_at = now() + options.session_life_seconds;
    access_tokens[access] = expires_at;
    refresh_tokens.insert(refresh);
    return {{"access_token", access}, {"refresh_token", refresh}, {"expires_at", expires_at}};
  }

  // Without a callback no pick counts as taken up, and only an acknowledgement keeps it from
  // lapsing.
  bool taken_up_locked(const std::string& device, const std::string& pick_id) const {
    return taken_up && taken_up(device, pick_id);
  }

  // Picks handed out whose lease ran out (all of them with `lapse`) with no acknowledgement and nothing of
  // them back from the worker go back to the front of the queue. Hand-offs are never acknowledged: they
  // hold no lease. The caller holds `mu`.
  void reclaim_lapsed_locked(bool lapse) {
    const std::int64_t t = now();
    std::deque<Json> back;
    for (auto it = leases.begin(); it != leases.end();) {
      const auto& [pick_id, lease] = *it;
      // An acknowledged pick has left `delivered`, and a taken-up one is with its worker: both
      // lose the lease and stay out of the queue. This comes before the time test, so `lapse` does
      // not requeue them either.
      if (!delivered.contains(pick_id) || taken_up_locked(lease.first, pick_id)) {
        it = leases.erase(it);
        continue;
      }
      // A lease is over at its end second: one ending at 1600 still holds at 1599 and lapses at
      // 1600.
      if (!lapse && lease.second > t) {
        ++it;
        continue;
      }
      delivered.erase(pick_id);
      // `lease` refers into the map entry, so the device is copied before the entry is erased. The
      // record lets that device claim the pick later, through ack or take_picks_locked.
      lapsed[pick_id] = lease.first;
      back.push_back(handed_out[pick_id]);
      it = leases.erase(it);
    }
    if (back.empty()) return;
    // Returned picks go ahead of those already waiting, in pick id order among themselves because
    // the lease map is sorted that way.
    for (Json& p : queued_picks) back.push_back(std::move(p));
    queued_picks = std::move(back);
    changed.notify_all();
  }

  // Moves up to `capacity` queued picks (hand-off picks whatever the capacity) into a reply. A pick back
  // from a lapsed lease that its worker took up meanwhile (from what it kept) is its worker's again.
  Json take_picks_locked(const std::string& device, std::uint64_t capacity) {
    // Leases may have run out while the pull slept, so they are checked again before the queue is
    // read.
    reclaim_lapsed_locked(false);
    Json picks = Json::array();
    std::deque<Json> keep;
    for (Json& p : queued_picks) {
      const bool handoff = mode_of(p) == "handoff";
      const std::string pick_id = text_member(p, "pick_id");
      const auto back = lapsed.find(pick_id);
      // The pick goes into neither `picks` nor `keep`, so it leaves the queue without being sent
      // twice. Delivered but without a lease, it can still be acknowledged and no longer lapses.
      if (back != lapsed.end() && taken_up_locked(back->second, pick_id)) {
        delivered.insert(pick_id);
        lapsed.erase(back);
        continue;
      }
      // With capacity 1 and a queue of fill A, hand-off B and fill C, A and B go out and C is kept
      // for the next pull.
      if (handoff || picks.size() < capacity) {
        if (back != lapsed.end()) lapsed.erase(back);
        delivered.insert(pick_id);
        delivered_by_device[device].insert(pick_id);
        // This copy must be made before `p` is moved into the reply: a lapse, an answer and a
        // hand-off all queue the pick again from it.
        handed_out[pick_id] = p;
        if (!handoff) leases[pick_id] = {device, now() + options.pick_lease_seconds};
        picks.push_back(std::move(p));
      } else {
        keep.push_back(std::move(p));
      }
    }
    queued_picks = std::move(keep);
    return picks;
  }

  Reply pull(const RecordedRequest& req) {
    const Json body = req.json();
    // Negative numbers, fractions and text fail the unsigned test, so the conversions below meet
    // the type they ask for.
    if (!body.is_object() || !body.contains("max_wait_seconds") ||
        !body["max_wait_seconds"].is_number_unsigned() || !body.contains("capacity") ||
        !body["capacity"].is_number_unsigned()) {
      return Reply::error(400, "E_BAD_REQUEST", "pull needs max_wait_seconds and capacity");
    }
    const auto capacity = body["capacity"].get<std::uint64_t>();
    const auto max_wait = std::min<std::chrono::milliseconds>(
        std::chrono::seconds(body["max_wait_seconds"].get<std::uint64_t>()), options.max_pull_hold);
    const std::string device = req.header("X-Sorvin-Device-Token").value_or("");
    std::unique_lock lock(mu);
    // One pull at a time per device: the lease is held for the whole long poll.
    if (!pull_leases.insert(device).second) {
      return Reply::error(429, "E_RATE_LIMIT", "another pull holds the lease");
    }
    // Frees the device's slot on every way out. It is declared after `lock`, so it is destroyed
    // first and the erase still happens under the mutex.
    struct Lease {
      std::set<std::string>& leases;
      const std::string& device;
      ~Lease() { leases.erase(device); }
    } lease{pull_leases, device};
    // Done before has_work, so a pick whose lease has ended counts as work and the pull need not
    // sleep.
    reclaim_lapsed_locked(false);
    // Stopping counts as work so that it ends the sleep. With capacity 0 a queued fill pick does
    // not count, or the pull would return at once without it.
    auto has_work = [&] {
      if (stopping || !queued_tasks.empty()) return true;
      return std::any_of(queued_picks.begin(), queued_picks.end(),
                         [&](const Json& p) { return capacity > 0 || mode_of(p) == "handoff"; });
    };
    if (!has_work() && max_wait.count() > 0) {
      // The count rises before the notification so that wait_for_pulls_waiting sees it. wait_for
      // gives up the mutex while asleep, letting pushes and other routes in; after a timeout the
      // reply is built all the same, with empty lists if nothing came.
      ++pulls_waiting;
      changed.notify_all();
      changed.wait_for(lock, max_wait, has_work);
      --pulls_waiting;
    }
    Json reply = Json::object();
    reply["picks"] = take_picks_locked(device, capacity);
    Json tasks = Json::array();
    // Tasks ignore the capacity and are handed out once, with no lease or acknowledgement.
    for (Json& t : queued_tasks) tasks.push_back(std::move(t));
    queued_tasks.clear();
    reply["tasks"] = std::move(tasks);
    reply["lockbox_pending"] = lockbox_pending ? lockbox_pending() : 0;
    reply["server_now"] = rfc3339(now());
    return Reply::json(reply);
  }

  Reply ack(const RecordedRequest& req) {
    const Json body = req.json();
    if (!body.contains("pick_ids") || !body["pick_ids"].is_array()) {
      return Reply::error(400, "E_BAD_REQUEST", "ack needs pick_ids");
    }
    Json acked_now = Json::array();
    Json unknown = Json::array();
    const std::string device = req.header("X-Sorvin-Device-Token").value_or("");
    std::lock_guard lock(mu);
    for (const Json& id : body["pick_ids"]) {
      // An id that is not text is treated as empty text rather than failing the whole request.
      const std::string pick_id = id.is_string() ? id.get<std::string>() : std::string();
      // A late acknowledgement of a pick whose lease ran out takes it back while no pull handed it on.
      const auto waiting = std::find_if(queued_picks.begin(), queued_picks.end(),
                                        [&](const Json& p) { return text_member(p, "pick_id") == pick_id; });
      const auto back = lapsed.find(pick_id);
      // Only the device that held the lapsed lease may do this. Putting the id back into
      // `delivered` lets the ordinary path below record the acknowledgement.
      if (waiting != queued_picks.end() && back != lapsed.end() && back->second == device) {
        queued_picks.erase(waiting);
        lapsed.erase(back);
        delivered.insert(pick_id);
      }
      if (delivered.erase(pick_id) > 0) {
        leases.erase(pick_id);
        acked.push_back(pick_id);
        acked_now.push_back(pick_id);
      } else if (std::find(acked.begin(), acked.end(), pick_id) != acked.end()) {
        acked_now.push_back(pick_id);  // acknowledging twice is harmless
      } else {
        unknown.push_back(pick_id);
      }
    }
    return Reply::json({{"acked", acked_now}, {"unknown", unknown}, {"server_now", rfc3339(now())}});
  }

  Reply pair(const RecordedRequest& req) {
    const Json body = req.json();
    std::lock_guard lock(mu);
    // A spent code is the empty string, so without the empty test a request with an empty code
    // would match it.
    if (!body.is_object() || pairing_code.empty() || text_member(body, "code") != pairing_code) {
      return Reply::error(400, "E_PAIRING_INVALID", "That code did not match.");
    }
    // Checked before the code is cleared, so a pairing refused for the limit leaves the code
    // usable.
    if (device_tokens.size() >= options.device_limit) {
      return Reply::error(409, "E_DEVICE_LIMIT", "This account already has a worker.");
    }
    pairing_code.clear();  // spent
    const std::string token = "sdt_" + random_hex(20);
    device_tokens.insert(token);
    ++pairings;
    Json reply = Json::object();
    reply["device_token"] = token;
    // Revoking does not lower `pairings`, so a worker that pairs again gets a new id: dev-1 first,
    // then dev-2.
    reply["device_id"] = "dev-" + std::to_string(pairings);
    reply["account_id"] = account_id;
    if (options.session_on_pair) reply["worker_session"] = issue_session_locked();
    reply["ats_hold_windows"] = {{"other", {{"window_seconds", 1200}}}};
    reply["poll_interval_seconds"] = 20;
    return Reply::json(reply);
  }

  // The explicit rows, then one for the newest unsettled question park of each pick handed out (the question
  // the person answers, hands off or skips in the needs-you tab); the caller holds `mu`.
  Json needs_you_rows_locked() const {
    Json rows = needs_you;
    if (!parks) return rows;
    std::map<std::string, std::pair<std::size_t, Json>> newest;  // pick -> (parks seen, newest park)
    // Later parks overwrite earlier ones, so the order in which parks() returns them decides which
    // is the newest.
    for (Json& park : parks()) {
      auto& [count, last] = newest[text_member(park, "pick_id")];
      ++count;
      last = std::move(park);
    }
    for (const auto& [pick_id, seen] : newest) {
      const Json& park = seen.second;
      auto settled = settled_parks.find(pick_id);
      // Settling stores the number of parks seen by then. With 1 settled and 2 parks the new
      // question shows; with 2 and 2 it is hidden.
      if (settled != settled_parks.end() && settled->second >= seen.first) continue;
      if (text_member(park, "park_reason") != "needs_answer" || text_member(park, "question_text").empty())
        continue;
      auto pick = handed_out.find(pick_id);
      if (pick == handed_out.end()) continue;
      // A row set explicitly for the pick wins, and its park adds no second one.
      bool listed = false;
      for (const Json& row : rows) listed = listed || text_member(row, "pick_id") == pick_id;
      if (listed) continue;
      const Json& job = pick->second["job"];
      Json question = {{"id", "q-" + pick_id}, {"question_text", park["question_text"]}, {"position", 0}};
      // Copied only when present, because [] on a const Json must not name a missing member.
      for (const char* member : {"question_key", "field_label", "kind", "options", "required"}) {
        if (park.contains(member)) question[member] = park[member];
      }
      Json row = {{"pick_id", pick_id},
                  {"company", text_member(job, "company")},
                  {"title", text_member(job, "title")},
                  {"url", text_member(job, "url")},
                  {"ats", text_member(job, "ats")},
                  {"park_reason", "needs_answer"},
                  {"reason_text", "A question only you can answer"},
                  {"parked_at", rfc3339(now())},
                  {"question_id", question["id"]},
                  {"question_text", park["question_text"]},
                  {"open_question_count", 1},
                  {"questions", Json::array({question})}};
      for (const char* member : {"question_key", "kind", "options"}) {
        if (park.contains(member)) row[member] = park[member];
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // The person settled a pick's parks from the needs-you list: an answer queues it to be filled again with
  // the answer in its bank (under the question's key), a hand-off queues it for the person's own browser
  // (`mode`; empty: not again). The caller holds `mu`.
  void settle_parks_locked(const std::string& pick_id, const std::string& mode,
                           const std::string& answer = {}) {
    // Counts all of the pick's parks, not just questions, to match the count needs_you_rows_locked
    // compares with. The key kept is that of the last park, the one the list shows.
    std::size_t count = 0;
    std::string question_key;
    if (parks) {
      for (const Json& park : parks()) {
        if (text_member(park, "pick_id") != pick_id) continue;
        ++count;
        question_key = text_member(park, "question_key");
      }
    }
    // Set even when nothing is queued below, so a skipped pick stays off the list until it parks
    // again.
    settled_parks[pick_id] = count;
    auto pick = handed_out.find(pick_id);
    if (mode.empty() || pick == handed_out.end()) return;
    // A copy, so `handed_out` changes only when the pick is delivered again. From then on it
    // includes this answer, and a later answer under another key is added beside it.
    Json again = pick->second;
    again["mode"] = mode;
    if (!answer.empty() && !question_key.empty()) {
      // On a non-const Json, [] adds a missing member as null, which this turns into an object
      // before the answer is written.
      if (!again["bank_by_key"].is_object()) again["bank_by_key"] = Json::object();
      again["bank_by_key"][question_key] = answer;
    }
    queued_picks.push_back(std::move(again));
    changed.notify_all();
  }

  Reply rpc(const RecordedRequest& req, const std::string& name) {
    std::lock_guard lock(mu);
    // Counted down before the token is looked at, so a valid token is refused too.
    if (refuse_rpcs > 0) {
      --refuse_rpcs;
      return rpc_refusal(401, "JWT expired");
    }
    const auto auth = req.header("authorization");
    const std::string prefix = "Bearer ";
    if (!auth || auth->rfind(prefix, 0) != 0) return rpc_refusal(401, "missing bearer");
    const auto it = access_tokens.find(auth->substr(prefix.size()));
    // Unknown and expired tokens get the same answer, which is why expire_access_tokens can simply
    // empty the map.
    if (it == access_tokens.end() || it->second <= now()) return rpc_refusal(401, "JWT expired");

    const Json args = req.json();
    if (!args.is_object()) return rpc_refusal(400, "E_BAD_REQUEST");
    if (name == "needs_you_list") return Reply::json(needs_you_rows_locked());
    const std::string pick_id = text_member(args, "p_pick_id");
    if (pick_id.empty()) return rpc_refusal(400, "E_BAD_REQUEST");
    // Removes explicit rows only. Rows made from parks disappear through settle_parks_locked, so
    // the calls below need both steps.
    auto drop_row = [&] {
      Json kept = Json::array();
      for (const Json& row : needs_you) {
        if (text_member(row, "pick_id") != pick_id) kept.push_back(row);
      }
      needs_you = std::move(kept);
    };
    if (name == "skip_pick" || name == "hand_off_pick") {
      drop_row();
      settle_parks_locked(pick_id, name == "hand_off_pick" ? "handoff" : "");
      return Reply::json({{"id", pick_id},
                          {"status", name == "skip_pick" ? "skipped" : "handed_off"},
                          {"park_reason", nullptr}});
    }
    if (name == "answer_parked_question") {
      const std::string value = text_member(args, "p_answer_value");
      if (value.empty()) return rpc_refusal(400, "E_BAD_REQUEST");
      drop_row();
      settle_parks_locked(pick_id, "fill", value);
      // `remembered` only echoes the request's flag; the answer itself goes into the queued pick.
      return Reply::json({{"ok", true},
                          {"pick_id", pick_id},
                          {"status", "queued"},
                          {"replayed", false},
                          {"remembered", flag_member(args, "p_remember")},
                          {"remember_refused", nullptr},
                          {"remaining", 0}});
    }
    return rpc_refusal(404, "no such function");
  }
};

// Each route handler holds a shared pointer to State, so a handler still running keeps it alive
// after the MainRoad is gone.
std::unique_ptr<MainRoad> MainRoad::install(FakeBackend& fake, Options options) {
  auto s = std::make_shared<State>();
  // Copied out before `options` is moved from on the next line.
  s->pairing_code = options.pairing_code;
  s->options = std::move(options);

  // Puts the device token check in front of a handler. The lock is released before the body runs
  // because the bodies take the same mutex; a token revoked after the check does not stop a
  // request already past it.
  auto device_route = [&fake, s](const std::string& path, std::function<Reply(const RecordedRequest&)> body) {
    fake.route("POST", path, [s, body = std::move(body)](const RecordedRequest& req) {
      {
        std::lock_guard lock(s->mu);
        if (!s->device_ok(req)) return Reply::error(401, "E_DEVICE_TOKEN_INVALID", "unknown device token");
      }
      return body(req);
    });
  };

  // Registered without the token check, since pairing is what gives the worker its token.
  fake.route("POST", "/functions/v1/worker-register",
             [s](const RecordedRequest& req) { return s->pair(req); });
  device_route("/functions/v1/worker-register/revoke", [s](const RecordedRequest& req) {
    std::lock_guard lock(s->mu);
    if (auto token = req.header("X-Sorvin-Device-Token")) s->device_tokens.erase(*token);
    // The code comes back only when the last device is gone; while another is paired it is left as
    // it is.
    if (s->options.rearm_code_when_unpaired && s->device_tokens.empty()) {
      s->pairing_code = s->options.pairing_code;
    }
    return Reply::json({{"revoked", true}, {"server_now", rfc3339(s->now())}});
  });
  device_route("/functions/v1/worker-register/session", [s](const RecordedRequest& req) {
    const std::string key = text_member(req.json(), "idempotency_key");
    if (key.empty()) return Reply::error(400, "E_BAD_REQUEST", "a session request needs an idempotency_key");
    std::lock_guard lock(s->mu);
    // The same key gets the same session again, however often it is sent.
    if (auto it = s->sessions_by_key.find(key); it != s->sessions_by_key.end())
      return Reply::json(it->second);
    ++s->sessions_issued;
    Json session = s->issue_session_locked();
    s->sessions_by_key.emplace(key, session);
    return Reply::json(session);
  });
  device_route("/functions/v1/worker-queue", [s](const RecordedRequest& req) {
    const Json body = req.json();
    // Anything but "ack", including no action at all, is treated as a pull, whose own checks then
    // apply.
    if (body.is_object() && text_member(body, "action") == "ack") return s->ack(req);
    return s->pull(req);
  });
  device_route("/functions/v1/worker-queue/state", [s](const RecordedRequest& req) {
    const std::string action = text_member(req.json(), "action");
    std::lock_guard lock(s->mu);
    if (action == "pause" || action == "resume") {
      s->state["paused"] = action == "pause";
    } else if (action != "pull_config") {
      return Reply::error(400, "E_BAD_REQUEST", "unknown action");
    }
    // A copy, so `expired_holds` goes into the reply without being stored in `state`.
    Json reply = s->state;
    if (s->expired_holds) {
      reply["expired_holds"] = s->expired_holds(req.header("X-Sorvin-Device-Token").value_or(""));
    }
    return Reply::json(reply);
  });
  device_route("/functions/v1/worker-heartbeat", [s](const RecordedRequest& req) {
    std::lock_guard lock(s->mu);
    s->last_heartbeat = req.json();
    Json commands = Json::array();
    // Queued commands are handed out once, followed by those the callback gives for this device.
    for (Json& c : s->commands) commands.push_back(std::move(c));
    s->commands.clear();
    if (s->expired_hold_commands) {
      for (Json& c : s->expired_hold_commands(req.header("X-Sorvin-Device-Token").value_or(""))) {
        commands.push_back(std::move(c));
      }
    }
    return Reply::json({{"paused", flag_member(s->state, "paused")}, {"commands", commands}});
  });

  fake.route("POST", "/auth/v1/token", [s](const RecordedRequest& req) {
    if (req.query != "grant_type=refresh_token")
      return Reply::json({{"error", "unsupported_grant_type"}}, 400);
    const std::string token = text_member(req.json(), "refresh_token");
    std::lock_guard lock(s->mu);
    // One erase both checks and spends the token, so two requests with the same token cannot both
    // succeed. Access tokens issued earlier stay valid until their own end.
    if (s->refresh_tokens.erase(token) == 0) return Reply::json({{"error", "invalid_grant"}}, 400);
    // Refresh tokens rotate: the one just used is spent.
    Json session = s->issue_session_locked();
    ++s->refreshes_granted;
    session["expires_in"] = s->options.session_life_seconds;
    return Reply::json(session);
  });
  for (const char* name : {"needs_you_list", "skip_pick", "hand_off_pick", "answer_parked_question"}) {
    const std::string fn = name;
    fake.route("POST", "/rest/v1/rpc/" + fn, [s, fn](const RecordedRequest& req) { return s->rpc(req, fn); });
  }
  return std::unique_ptr<MainRoad>(new MainRoad(std::move(s)));
}

MainRoad::~MainRoad() {
  stop();
}

// The flag is set under the mutex so that a pull between testing has_work and falling asleep
// cannot miss it. It is not cleared again, so later pulls answer at once, still with whatever is
// queued.
void MainRoad::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

// `mode` decides how the queue treats the pick: "handoff" ignores the capacity and takes no lease.
Json MainRoad::demo_pick(const std::string& pick_id, const std::string& company, const std::string& mode) {
  return {{"pick_id", pick_id},
          {"job",
           {{"company", company},
            {"title", "Support Engineer"},
            {"url", "https://jobs.example.com/" + pick_id},
            {"ats", "greenhouse"}}},
          {"approved_texts", Json::array()},
          {"link_bank", Json::array()},
          {"identity", {{"email", "pat@example.com"}, {"first_name", "Pat"}}},
          {"bank_by_key", Json::object()},
          {"record_version", 1},
          {"resume_renditions", Json::array({{{"id", "r1"},
                                              {"name", "Resume.pdf"},
                                              {"version", 1},
                                              {"sha256", std::string(64, 'a')},
                                              {"format", "pdf"}}})},
          {"auto_mode", false},
          {"mode", mode}};
}

// Called on needs-you listings and whenever a pick is settled; it must return a pick's parks
// oldest first.
void MainRoad::set_parks(std::function<std::vector<Json>()> parks) {
  std::lock_guard lock(state_->mu);
  state_->parks = std::move(parks);
}

// Replaces the current code, spent or not; an empty string closes pairing.
void MainRoad::accept_pairing_code(std::string code) {
  std::lock_guard lock(state_->mu);
  state_->pairing_code = std::move(code);
}

void MainRoad::set_account_id(std::string account_id) {
  std::lock_guard lock(state_->mu);
  state_->account_id = std::move(account_id);
}

std::vector<std::string> MainRoad::device_tokens() const {
  std::lock_guard lock(state_->mu);
  return {state_->device_tokens.begin(), state_->device_tokens.end()};
}

// Later requests with these tokens get 401, while a pull already asleep goes on. The code comes
// back as in the revoke route.
void MainRoad::revoke_device_tokens() {
  std::lock_guard lock(state_->mu);
  state_->device_tokens.clear();
  if (state_->options.rearm_code_when_unpaired) state_->pairing_code = state_->options.pairing_code;
}

// Notifying after the lock is released lets a woken pull take the mutex at once.
void MainRoad::push_pick(Json pick) {
  {
    std::lock_guard lock(state_->mu);
    state_->queued_picks.push_back(std::move(pick));
  }
  state_->changed.notify_all();
}

// A task ends a pull's sleep even when its capacity is 0.
void MainRoad::push_task(Json task) {
  {
    std::lock_guard lock(state_->mu);
    state_->queued_tasks.push_back(std::move(task));
  }
  state_->changed.notify_all();
}

void MainRoad::set_taken_up(std::function<bool(const std::string&, const std::string&)> taken_up) {
  std::lock_guard lock(state_->mu);
  state_->taken_up = std::move(taken_up);
}

// Ends leases that still have time left as well; picks acknowledged or taken up are not queued
// again.
void MainRoad::lapse_pick_leases() {
  std::lock_guard lock(state_->mu);
  state_->reclaim_lapsed_locked(true);
}

// An acknowledgement or a lapse does not trim this record, so the answer stays true for a device
// whose lease has ended.
bool MainRoad::delivered_to(const std::string& device_token, const std::string& pick_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->delivered_by_device.find(device_token);
  return it != state_->delivered_by_device.end() && it->second.count(pick_id) > 0;
}

// Asked on each heartbeat. The result is not kept here, so avoiding repeats is up to the callback.
void MainRoad::set_expired_hold_commands(std::function<Json(const std::string& device_token)> take) {
  std::lock_guard lock(state_->mu);
  state_->expired_hold_commands = std::move(take);
}

void MainRoad::set_expired_holds(std::function<Json(const std::string& device_token)> list) {
  std::lock_guard lock(state_->mu);
  state_->expired_holds = std::move(list);
}

void MainRoad::set_lockbox_pending(std::function<std::size_t()> count) {
  std::lock_guard lock(state_->mu);
  state_->lockbox_pending = std::move(count);
}

// In order of acknowledgement. Repeating an ack adds nothing, but a pick delivered again and
// acknowledged again is listed twice.
std::vector<std::string> MainRoad::acked_pick_ids() const {
  std::lock_guard lock(state_->mu);
  return state_->acked;
}

// True from when a pull takes its slot until its reply is built, asleep or not; pulls_waiting
// counts only the sleeping ones.
bool MainRoad::pulling(const std::string& device_token) const {
  std::lock_guard lock(state_->mu);
  return state_->pull_leases.contains(device_token);
}

std::size_t MainRoad::pulls_waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->pulls_waiting;
}

// Woken by pull when its count rises, and false when the time runs out first. With n at 0 it
// returns true at once.
bool MainRoad::wait_for_pulls_waiting(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->pulls_waiting >= n; });
}

// Must be an object: the pause action writes a member into it, and restore refuses a snapshot
// where it is anything else.
void MainRoad::set_state(Json state) {
  std::lock_guard lock(state_->mu);
  state_->state = std::move(state);
}

Json MainRoad::state() const {
  std::lock_guard lock(state_->mu);
  return state_->state;
}

// Sends no notification, because commands travel with the next heartbeat and not with a pull.
void MainRoad::push_command(Json command) {
  std::lock_guard lock(state_->mu);
  state_->commands.push_back(std::move(command));
}

Json MainRoad::last_heartbeat() const {
  std::lock_guard lock(state_->mu);
  return state_->last_heartbeat;
}

// Refresh tokens stay, so a worker can still get a new session through the token route.
void MainRoad::expire_access_tokens() {
  std::lock_guard lock(state_->mu);
  state_->access_tokens.clear();
}

// Sets the count rather than adding to it, so 0 ends the refusals.
void MainRoad::refuse_rpcs_with_401(int n) {
  std::lock_guard lock(state_->mu);
  state_->refuse_rpcs = n;
}

// Access tokens keep working until they expire, and a session request with a new key still issues
// a fresh refresh token.
void MainRoad::refuse_refresh_tokens() {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens.clear();
}

std::size_t MainRoad::sessions_issued() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions_issued;
}

std::size_t MainRoad::refreshes_granted() const {
  std::lock_guard lock(state_->mu);
  return state_->refreshes_granted;
}

void MainRoad::set_needs_you(Json rows) {
  std::lock_guard lock(state_->mu);
  state_->needs_you = std::move(rows);
}

// The explicit rows alone, without those needs_you_list adds from parks.
Json MainRoad::needs_you() const {
  std::lock_guard lock(state_->mu);
  return state_->needs_you;
}

}  // namespace sorvin::fake

namespace sorvin::fake {

// One lock covers the whole copy, so the queue, leases and deliveries agree with each other.
// Queued tasks, commands, the last heartbeat and sessions by key are not written, so they do not
// outlast the process.
Json MainRoad::snapshot() const {
  std::lock_guard lock(state_->mu);
  const State& s = *state_;
  Json out = Json::object();
  out["pairing_code"] = s.pairing_code;
  out["device_tokens"] = s.device_tokens;
  out["pairings"] = s.pairings;
  out["queued_picks"] = s.queued_picks;
  out["delivered"] = s.delivered;
  // Each lease becomes a two-element array, the device and then the end time, which is the form
  // restore reads back.
  out["leases"] = s.leases;
  out["lapsed"] = s.lapsed;
  out["delivered_by_device"] = s.delivered_by_device;
  out["acked"] = s.acked;
  out["state"] = s.state;
  out["access_tokens"] = s.access_tokens;
  out["refresh_tokens"] = s.refresh_tokens;
  out["needs_you"] = s.needs_you;
  out["handed_out"] = s.handed_out;
  out["settled_parks"] = s.settled_parks;
  return out;
}

// Everything is read into a local State first, so a missing member or a wrong type returns false
// and leaves the running state untouched.
bool MainRoad::restore(const Json& saved) {
  if (!saved.is_object()) return false;
  try {
    State fresh;
    fresh.pairing_code = saved.at("pairing_code").get<std::string>();
    fresh.device_tokens = saved.at("device_tokens").get<std::set<std::string>>();
    fresh.pairings = saved.at("pairings").get<std::size_t>();
    for (const Json& pick : saved.at("queued_picks")) fresh.queued_picks.push_back(pick);
    fresh.delivered = saved.at("delivered").get<std::set<std::string>>();
    // Files written before picks had leases have none: their picks are leased anew from now.
    if (saved.contains("leases")) {
      fresh.leases = saved.at("leases").get<std::map<std::string, std::pair<std::string, std::int64_t>>>();
      fresh.lapsed = saved.at("lapsed").get<std::map<std::string, std::string>>();
    }
    fresh.delivered_by_device =
        saved.at("delivered_by_device").get<std::map<std::string, std::set<std::string>>>();
    fresh.acked = saved.at("acked").get<std::vector<std::string>>();
    fresh.state = saved.at("state");
    fresh.access_tokens = saved.at("access_tokens").get<std::map<std::string, std::int64_t>>();
    fresh.refresh_tokens = saved.at("refresh_tokens").get<std::set<std::string>>();
    fresh.needs_you = saved.at("needs_you");
    fresh.handed_out = saved.at("handed_out").get<std::map<std::string, Json>>();
    fresh.settled_parks = saved.at("settled_parks").get<std::map<std::string, std::size_t>>();
    // Both were taken as plain Json without a type check, yet other methods iterate the rows and
    // write members of the state.
    if (!fresh.needs_you.is_array() || !fresh.state.is_object()) return false;
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    s.pairing_code = std::move(fresh.pairing_code);
    s.device_tokens = std::move(fresh.device_tokens);
    s.pairings = fresh.pairings;
    s.queued_picks = std::move(fresh.queued_picks);
    s.delivered = std::move(fresh.delivered);
    s.leases = std::move(fresh.leases);
    s.lapsed = std::move(fresh.lapsed);
    if (!saved.contains("leases")) {
      for (const auto& [device, picks] : s.delivered_by_device) {
        for (const std::string& pick_id : picks) {
          if (s.delivered.contains(pick_id))
            s.leases[pick_id] = {device, s.now() + s.options.pick_lease_seconds};
        }
      }
    }
    s.delivered_by_device = std::move(fresh.delivered_by_device);
    s.acked = std::move(fresh.acked);
    s.state = std::move(fresh.state);
    s.access_tokens = std::move(fresh.access_tokens);
    s.refresh_tokens = std::move(fresh.refresh_tokens);
    s.needs_you = std::move(fresh.needs_you);
    s.handed_out = std::move(fresh.handed_out);
    s.settled_parks = std::move(fresh.settled_parks);
  } catch (const Json::exception&) {
    return false;
  }
  // Restored picks may be work for a pull that is already asleep.
  state_->changed.notify_all();
  return true;
}

}  // namespace sorvin::fake
