// The main road on the fake backend: pairing, the pick pull and its acknowledgement, the account's settings,
// the heartbeat, revocation, user sessions with token refresh, and the remote procedures of the needs-you
// list. A stateful layer of routes over FakeBackend; scripted replies of the core still come first, so a test
// can make any of these routes fail once.
//
//   auto fake = FakeBackend::start();
//   auto road = MainRoad::install(*fake);            // accepts pairing code "123456"
//   road->push_pick(MainRoad::demo_pick("p1"));       // the next pull hands it out
//   road->expire_access_tokens();                     // the next procedure call answers 401
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_backend.hpp"

namespace sorvin::fake {

class MainRoad {
 public:
  struct Options {
    std::string pairing_code = "123456";
    // The longest a pull is held open, whatever the worker asks for.
    std::chrono::milliseconds max_pull_hold{25000};
    // The backend's clock in Unix seconds (tests pass the worker's fake clock).
    std::function<std::int64_t()> now;
    // Life of the sessions it hands out.
    std::int64_t session_life_seconds = 3600;
    // Whether the pairing reply carries a user session.
    bool session_on_pair = true;
    // How many paired workers the account may have; one more is refused with "E_DEVICE_LIMIT".
    std::size_t device_limit = 1;
    // A pairing code is spent by the pairing it made. With this set, the account's code is accepted again
    // once no worker is paired (the run command's demo), as if the person had asked for a new one.
    bool rearm_code_when_unpaired = false;
    // How long a pick handed out waits for its acknowledgement (on `now`'s clock). Once that passes with no
    // acknowledgement, and no hold, park or receipt of it came (`taken_up`), the pick goes back to the queue
    // and the next pull hands it out again: the reply that carried it may never have reached the worker.
    std::int64_t pick_lease_seconds = 300;
  };

  // Adds the routes to `fake`. The routes share the layer's state, so they stay valid after the returned
  // object is gone; `stop` (also run by the destructor) ends held pulls at once.
  static std::unique_ptr<MainRoad> install(FakeBackend& fake, Options options);
  static std::unique_ptr<MainRoad> install(FakeBackend& fake) { return install(fake, Options{}); }
  ~MainRoad();
  MainRoad(const MainRoad&) = delete;
  MainRoad& operator=(const MainRoad&) = delete;
  void stop();

  // A pick in the backend's shape, with a resume.
  static Json demo_pick(const std::string& pick_id, const std::string& company = "Acme",
                        const std::string& mode = "fill");

  // Pairing: `code` is accepted once (a pairing spends it).
  void accept_pairing_code(std::string code);
  // The account the pairings from now on join ("acct-1" at first): another person's, as it were.
  void set_account_id(std::string account_id);
  // Device tokens handed out and still valid (each starts with "sdt_").
  std::vector<std::string> device_tokens() const;
  void revoke_device_tokens();

  // Picks: queued until a pull hands them out, then waiting for their acknowledgement.
  void push_pick(Json pick);
  // Whether a pull handed `pick_id` to the worker holding `device_token`.
  bool delivered_to(const std::string& device_token, const std::string& pick_id) const;
  // Whether that worker has a hold, park or receipt of the pick (the back office knows; unset: never). A
  // pick taken up is the worker's: its lease never runs out, and it is not handed out again.
  void set_taken_up(
      std::function<bool(const std::string& device_token, const std::string& pick_id)> taken_up);
  // Every lease of a pick handed out and not acknowledged runs out now, as if its time had passed.
  void lapse_pick_leases();
  // Where the pull reply's `lockbox_pending` comes from (the drops queued for the worker); 0 until set.
  void set_lockbox_pending(std::function<std::size_t()> count);
  // Where the heartbeat's commands for holds that ran out come from (a JSON array; none until set). They
  // follow the commands pushed with push_command.
  void set_expired_hold_commands(std::function<Json(const std::string& device_token)> take);
  // Where the settings reply's `expired_holds` comes from (a JSON array, by device token). Unset (the route
  // layer alone), the reply carries whatever set_state gave.
  void set_expired_holds(std::function<Json(const std::string& device_token)> list);
  std::vector<std::string> acked_pick_ids() const;
  // Whether a pull of the worker holding that device token is being answered now (waiting in its long poll
  // or not): one whose worker died still runs to its end, and may hand picks to no one.
  bool pulling(const std::string& device_token) const;
  // Number of pulls waiting in their long poll right now.
  std::size_t pulls_waiting() const;
  bool wait_for_pulls_waiting(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
  // A task for the next pull reply.
  void push_task(Json task);

  // The account's settings (the reply of "worker-queue/state"); pause and resume change `paused`. Its
  // `expired_holds` come from set_expired_holds when that is set.
  void set_state(Json state);
  Json state() const;
  // A command for the next heartbeat.
  void push_command(Json command);
  // The last heartbeat body received (null before the first).
  Json last_heartbeat() const;

  // User sessions.
  void expire_access_tokens();          // every access token handed out so far is refused with 401
  void refuse_rpcs_with_401(int n);     // the next n procedure calls are refused with 401 whatever the token
  void refuse_refresh_tokens();         // every refresh token handed out so far is refused with 400
  std::size_t sessions_issued() const;  // by "worker-register/session"
  std::size_t refreshes_granted() const;  // by the token endpoint

  // The needs-you list the procedure returns (a JSON array of rows): these, then a row for the newest
  // question park (from `set_parks`) of each pick handed out that the person has not settled yet. Answering
  // such a row queues its pick to be filled again; handing it off queues it in mode "handoff".
  void set_needs_you(Json rows);
  void set_parks(std::function<std::vector<Json>()> parks);
  Json needs_you() const;

  // What the account holds (pairing code, paired devices, picks and their delivery, settings, sessions, the
  // needs-you list) as JSON, and back: the run command keeps it on disk so a second run finds the pairing.
  // `restore` changes nothing and answers false when `saved` is not a whole snapshot.
  Json snapshot() const;
  bool restore(const Json& saved);

  struct State;

 private:
  explicit MainRoad(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace sorvin::fake
