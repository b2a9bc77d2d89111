// What happens after a pick is pulled, on the fake backend: holds (open, refill, screenshot targets, parks,
// code walls), the person's decisions and the edits report, receipts, the lockbox (key, drops, notices,
// acknowledgements, portal requeues), the account's resumes (add, upload, download, retire, requeue), the
// resume workshop and crash reports. A stateful layer of routes over FakeBackend with the backend's shapes;
// scripted replies of the core still come first. A key already seen on a path gets the stored reply again
// (marked "replayed" where the backend does so). A hold follows the person's decisions: once approved,
// skipped, parked, closed or abandoned it cannot be refilled. A hold whose time runs out before its pick's
// receipt or park came (an approved one too: the worker may have been away since) is expired: reported to
// the decision polls and in the settings reply, and refillable again.
//
//   auto fake = FakeBackend::start();
//   auto office = BackOffice::install(*fake);
//   office->push_decision({{"hold_id", id}, {"status", "approved"}, ...});  // the next decision poll has it
//   office->add_resume("r1", "cv.pdf", "pdf", bytes);                       // downloadable by id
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

class BackOffice {
 public:
  struct Options {
    // Whether a device token is accepted; by default any non-empty one.
    std::function<bool(const std::string&)> device_token_ok;
    // The longest a decision poll is held open, whatever the worker asks for.
    std::chrono::milliseconds max_decision_hold{25000};
    // Life of a hold in seconds, and how often a hold may be refilled.
    std::int64_t hold_life_seconds = 1200;
    std::int64_t max_refills = 2;
    std::function<std::int64_t()> now;  // Unix seconds
    // Whether the pick was handed to the worker holding that device token (the main road knows); holds,
    // parks and receipts of any other pick are refused with 404 "E_NOT_FOUND". Unset: every pick counts
    // as delivered (tests of these routes alone).
    std::function<bool(const std::string& device_token, const std::string& pick_id)> pick_delivered;
    // The person's approval, given this long after a hold opens (or is refilled) while it is still open: the
    // run command's demo. Unset: decisions come only from push_decision (and the control routes).
    std::optional<std::chrono::milliseconds> approve_after;
    // The clock `approve_after` is measured on; unset: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
  };

  static std::unique_ptr<BackOffice> install(FakeBackend& fake, Options options);
  static std::unique_ptr<BackOffice> install(FakeBackend& fake) { return install(fake, Options{}); }
  ~BackOffice();
  BackOffice(const BackOffice&) = delete;
  BackOffice& operator=(const BackOffice&) = delete;
  void stop();

  // Holds by id: {"hold_id","pick_id","status","refill_count","expires_at","fields"}; null when unknown.
  Json hold(const std::string& hold_id) const;
  std::vector<std::string> hold_ids() const;
  // The pick a refill of `hold_id` hands back as `pull_item`.
  void set_refill_pull_item(const std::string& hold_id, Json pick);
  std::vector<Json> parks() const;
  std::vector<Json> code_walls() const;
  // Whether a hold, a park or a receipt of the pick came from the worker.
  bool pick_taken_up(const std::string& pick_id) const;

  // A decision for the next poll that asks about its hold. Its status is the hold's from now on: a hold
  // decided by the person (not "open", "awaiting_code" or "expired") is refilled no more ("E_HOLD_NOT_OPEN").
  void push_decision(Json decision);
  // The person's decision on a hold, in the shape the decision poll hands out (its pick, expiry and refill
  // count from the hold); false when the hold is unknown.
  bool decide(const std::string& hold_id, const std::string& status);
  // Decisions made so far, in order (pushed, decided or approved after `approve_after`).
  std::vector<Json> decisions_made() const;
  std::size_t decision_polls_waiting() const;
  std::vector<Json> edits_applied() const;

  std::vector<Json> receipts() const;  // submit and hand-off bodies as received
  // The next `n` receipts are filed, and their replies lost on the way (the connection drops): the worker's
  // next attempt with the same key gets the reply again, marked replayed.
  void lose_receipt_replies(int n);

  // Lockbox.
  Json lockbox_key() const;  // the public key text stored, null before one
  void push_box(Json box);
  // The "refill_hold" heartbeat commands for the holds of that worker that ran out while still open (they
  // are "expired" from then on); each is handed out once, and again only after a refill reopened it and it
  // ran out anew.
  Json take_expired_holds(const std::string& device_token);
  // The hold's time is up now, as if the hold's life had passed (see expired_holds): true when that expired
  // it (open or approved, no receipt or park of its pick yet).
  bool run_out(const std::string& hold_id);
  // The settings reply's `expired_holds`: every hold of that worker that is "expired" now (ran out, or the
  // person let it expire) and was not refilled since, as {"hold_id","pick_id","refill_count"}. Reading it
  // changes nothing but the expiry of holds whose time is up.
  Json expired_holds(const std::string& device_token);
  // Drops queued for the worker (the pull reply's `lockbox_pending`).
  std::size_t pending_boxes() const;
  // Seals a drop as the phone would, to the key the worker uploaded, addressed to that account and device;
  // false before a key was uploaded.
  bool seal_box_for_worker(const std::string& account_id, const std::string& device_id,
                           const std::string& host, const std::string& username, const std::string& password);
  void push_lockbox_notice(Json notice);
  std::vector<Json> lockbox_acks() const;
  std::vector<std::string> portal_requeues() const;

  // Resumes. add_resume puts the bytes in storage (unless `with_bytes` is false) and returns nothing; the
  // reply of download-url then carries `sha256` (default: the bytes' own hash as given by the caller).
  void add_resume(const std::string& id, const std::string& name, const std::string& format,
                  const std::string& bytes, const std::string& sha256, bool with_bytes = true);
  Json resume(const std::string& id) const;  // null when unknown
  std::vector<std::string> retired_resumes() const;
  void set_requeued_resume_parks(std::vector<std::string> pick_ids);
  std::size_t resume_parks_requeues() const;

  // Workshop.
  void set_workshop_file(const std::string& workshop_id, Json reply);
  std::vector<Json> resume_texts() const;
  std::vector<Json> workshop_failures() const;

  std::vector<Json> crash_reports() const;

  // Holds (each with whether its pick's receipt or park settled it), parks, decisions, receipts, lockbox keys
  // and drops, resumes and the replies already given, as JSON, and back (see MainRoad::snapshot); a file
  // saved before holds kept their settling takes it from the receipts and parks. Restoring schedules the
  // demo's approval of the holds still open anew; it changes nothing and answers false when `saved` is not a
  // whole snapshot.
  Json snapshot() const;
  bool restore(const Json& saved);

  struct State;

 private:
  explicit BackOffice(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace sorvin::fake
