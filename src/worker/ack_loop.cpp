#include "worker/ack_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/picks.hpp"
#include "common/path_id.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/device_token.hpp"
#include "worker/kept_list.hpp"
#include "worker/loop_runner.hpp"
#include "worker/park.hpp"
#include "worker/reachability.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace {

// Its mutex orders every write: the cycle reads the queue and writes the file under it, and a fill that took
// a pick out of the queue removes it under it afterwards, so the file never gains a pick that left.
KeptList& kept_queue() {
  static KeptList list("queued_picks.json", "kept queue", false);  // a pick, no request
  return list;
}

// The picks a pull kept and has not yet taken into the queue or turned away, by file (a data directory per
// test): every write keeps them, so a cycle that comes between the pull's reply and its queueing never takes
// them out of the file. Guarded by the kept queue's mutex.
std::map<std::filesystem::path, std::vector<KeptEntry>>& pulled_undecided() {
  static std::map<std::filesystem::path, std::vector<KeptEntry>> picks;
  return picks;
}

// The queued picks (not hand-offs), in queue order, each marked acknowledged when it is or is being
// acknowledged now (`acking`), then the pulled ones the queue has not taken in yet. The queue holds only
// the present pairing's picks (an unpair empties it).
std::vector<KeptEntry> queue_entries(App& app, const std::vector<std::string>& acking) {
  std::vector<KeptEntry> entries;
  {
    StateGuard state = app.state->lock();
    for (const QueuedPick& entry : state->pick_queue) {
      if (entry.pick.mode == kPickModeHandoff) continue;
      const bool acked =
          entry.acked || std::find(acking.begin(), acking.end(), entry.pick.pick_id) != acking.end();
      entries.push_back(KeptEntry{entry.pick, Json{{"acked", acked}}, state->config.account_id});
    }
  }
  for (const KeptEntry& pulled : pulled_undecided()[kept_queue().path()]) {
    const bool queued = std::any_of(entries.begin(), entries.end(), [&](const KeptEntry& e) {
      return e.pick.pick_id == pulled.pick.pick_id;
    });
    if (!queued) entries.push_back(pulled);
  }
  return entries;
}

std::string entry_mark(const KeptEntry& e) {
  return e.pick.pick_id + (e.body.value("acked", true) ? "+" : "");
}

// The entries last written, by file (a data directory per test), as pick id and mark: the file is read again
// only after someone else changed it.
std::map<std::filesystem::path, std::vector<std::string>>& written_ids() {
  static std::map<std::filesystem::path, std::vector<std::string>> ids;
  return ids;
}

// Writes `entries` to the file; a failed write forgets what the file was last known to hold, so the next
// write reads it again and takes out what should have left it.
bool save_kept_queue(const std::vector<KeptEntry>& entries) {
  if (kept_queue().save_locked(entries)) return true;
  written_ids().erase(kept_queue().path());
  return false;
}

// Writes the file when the queue differs from what it holds; false when it could not be written. Picks being
// acknowledged are written as acknowledged before the request goes: once the backend has taken it, it hands
// them out no more.
bool write_kept_queue(App& app, const std::vector<std::string>& acking = {}) {
  std::lock_guard lock(kept_queue().mutex());
  std::vector<KeptEntry> entries = queue_entries(app, acking);
  std::vector<std::string> marks;
  marks.reserve(entries.size());
  for (const KeptEntry& e : entries) marks.push_back(entry_mark(e));
  const std::filesystem::path file = kept_queue().path();
  auto written = written_ids().find(file);
  if (written == written_ids().end()) {
    std::vector<std::string> on_disk;
    for (const KeptEntry& e : kept_queue().load_locked()) on_disk.push_back(entry_mark(e));
    written = written_ids().emplace(file, std::move(on_disk)).first;
  }
  if (written->second == marks) return true;
  if (!save_kept_queue(entries)) return false;
  written_ids()[file] = std::move(marks);
  return true;
}

}  // namespace

void keep_pulled_picks(const std::vector<PullPick>& picks, const TextSet& settled,
                       const std::optional<std::string>& account) {
  std::lock_guard lock(kept_queue().mutex());
  std::vector<KeptEntry> entries = kept_queue().load_locked();
  const auto before = entries.size();
  for (const PullPick& pick : picks) {
    if (pick.mode == kPickModeHandoff || !is_plain_path_id(pick.pick_id)) continue;
    if (settled.contains(pick.pick_id)) continue;
    const bool kept = std::any_of(entries.begin(), entries.end(),
                                  [&](const KeptEntry& e) { return e.pick.pick_id == pick.pick_id; });
    if (!kept) entries.push_back(KeptEntry{pick, Json{{"acked", false}}, account});
    pulled_undecided()[kept_queue().path()].push_back(KeptEntry{pick, Json{{"acked", false}}, account});
  }
  if (entries.size() == before) return;
  if (!save_kept_queue(entries)) return;
  std::vector<std::string> marks;
  marks.reserve(entries.size());
  for (const KeptEntry& e : entries) marks.push_back(entry_mark(e));
  written_ids()[kept_queue().path()] = std::move(marks);
}

void keep_queue_in_step(App& app) {
  {
    std::lock_guard lock(kept_queue().mutex());
    pulled_undecided().erase(kept_queue().path());
  }
  write_kept_queue(app);
}

std::filesystem::path kept_queue_path() {
  return kept_queue().path();
}

void restore_kept_queue(App& app, const std::function<bool(AppState&)>& pair_first) {
  std::lock_guard lock(kept_queue().mutex());
  std::vector<KeptEntry> kept = kept_queue().load_locked();
  written_ids().erase(kept_queue().path());  // the first cycle reads the file again
  pulled_undecided().erase(kept_queue().path());
  if (kept.empty() && !pair_first) return;
  // The picks were kept under the pairing an unpair recorded since then ended.
  const bool unpaired_since = unpaired_since_written(kept_queue().path());
  const TextSet sent = picks_with_kept_receipts();
  const TextSet parked = picks_with_kept_parks();
  TextSet held;
  for (const auto& [hold_id, cached] : load_held_picks(held_picks_path())) held.insert(cached.pick.pick_id);
  std::size_t restored = 0;
  std::size_t of_another_pairing = 0;
  std::size_t adopted = 0;
  std::vector<KeptEntry> unsettled;
  {
    StateGuard state = app.state->lock();
    if (pair_first && !pair_first(*state)) return;
    if (kept.empty()) return;
    if (!state->paired()) {
      // An unpair that could not empty the file (a kill, a full disk) still ends its picks; without one on
      // record the pairing is not known yet (the credential store answers late), and the picks wait for it.
      state.unlock();
      if (unpair_on_record()) {
        if (save_kept_queue({}))
          log::info(kWorkerLogTarget, "{} picks kept before the unpair are let go", kept.size());
      } else {
        log::info(kWorkerLogTarget, "{} kept picks wait until this computer's pairing is known", kept.size());
      }
      return;
    }
    const std::optional<std::string>& account = state->config.account_id;
    const SteadyTime now = app.clock.steady_now();
    for (const KeptEntry& entry : kept) {
      const std::string& id = entry.pick.pick_id;
      if (sent.contains(id) || parked.contains(id) || held.contains(id)) continue;
      // A pick belongs to the pairing that pulled it. An earlier release kept none with its account: such a
      // pick is the present pairing's, unless an unpair was recorded since it was kept (the backend still
      // refuses a hold of a pick it did not hand to this device). It is kept with the account from now on.
      KeptEntry own = entry;
      if (!entry.account_id && account && !unpaired_since) {
        own.account_id = account;
        ++adopted;
      } else if (entry.account_id != account) {
        ++of_another_pairing;
        continue;
      }
      unsettled.push_back(std::move(own));
      const bool queued = std::any_of(state->pick_queue.begin(), state->pick_queue.end(),
                                      [&](const QueuedPick& q) { return q.pick.pick_id == id; });
      if (queued) continue;
      state->pick_queue.push_back(QueuedPick{entry.pick, now, entry.body.value("acked", true)});
      ++restored;
    }
  }
  // A settled pick leaves the file now: with nothing queued the cycles sleep and would not rewrite it.
  if (unsettled.size() != kept.size() || adopted > 0) save_kept_queue(unsettled);
  if (of_another_pairing > 0) {
    log::warn(
        kWorkerLogTarget,
        "{} kept picks were pulled under another pairing (or kept before an unpair); let go, not filled",
        of_another_pairing);
  }
  if (adopted > 0) {
    log::info(kWorkerLogTarget, "{} kept picks an earlier release kept without an account are this pairing's",
              adopted);
  }
  if (restored > 0) log::info(kWorkerLogTarget, "{} queued picks are back in the queue", restored);
}

void let_go_of_kept_picks() {
  std::lock_guard lock(kept_queue().mutex());
  pulled_undecided().erase(kept_queue().path());
  const auto written = written_ids().find(kept_queue().path());
  if (written != written_ids().end() && written->second.empty()) return;
  if (kept_queue().load_locked().empty() || save_kept_queue({})) {
    written_ids()[kept_queue().path()] = {};
    return;
  }
  log::warn(kWorkerLogTarget,
            "the kept queue could not be emptied after the unpair; the next start lets its picks go");
}

bool unkeep_queued_pick(std::string_view pick_id) {
  std::lock_guard lock(kept_queue().mutex());
  if (auto pulled = pulled_undecided().find(kept_queue().path()); pulled != pulled_undecided().end()) {
    std::erase_if(pulled->second, [&](const KeptEntry& e) { return e.pick.pick_id == pick_id; });
  }
  const auto written = written_ids().find(kept_queue().path());
  if (written != written_ids().end()) {
    const auto listed = std::erase_if(written->second, [&](const std::string& mark) {
      return mark == pick_id || (mark.starts_with(pick_id) && mark.substr(pick_id.size()) == "+");
    });
    if (listed == 0) return true;
  }
  std::vector<KeptEntry> kept = kept_queue().load_locked();
  if (std::erase_if(kept, [&](const KeptEntry& e) { return e.pick.pick_id == pick_id; }) == 0) return true;
  return save_kept_queue(kept);
}

bool forget_settled_pick(std::string_view pick_id) {
  const bool held_gone = forget_held_picks_of(pick_id);
  return unkeep_queued_pick(pick_id) && held_gone;
}

std::uint64_t parse_ack_idle_seconds(std::optional<std::string_view> text) {
  if (!text) return kDefaultAckIdleSeconds;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultAckIdleSeconds;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultAckIdleSeconds;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return kDefaultAckIdleSeconds;
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t ack_idle_seconds() {
  const char* value = std::getenv(kAckIdleEnv);
  return parse_ack_idle_seconds(value ? std::optional<std::string_view>(value) : std::nullopt);
}

void ack_cycle(App& app) {
  write_kept_queue(app);
  std::vector<std::string> ids;
  std::optional<BackendClient> client;
  {
    StateGuard state = app.state->lock();
    const std::uint64_t idle = ack_idle_seconds();
    const SteadyTime now = app.clock.steady_now();
    for (const QueuedPick& entry : state->pick_queue) {
      if (entry.pick.mode == kPickModeHandoff || entry.acked) continue;
      // Whole seconds, compared as integers: a threshold near the 64-bit limit never overflows a sum.
      const auto age = now < entry.pulled_at
                           ? 0
                           : std::chrono::duration_cast<std::chrono::seconds>(now - entry.pulled_at).count();
      if (static_cast<std::uint64_t>(age) >= idle) ids.push_back(entry.pick.pick_id);
    }
    if (ids.empty()) return;
    client.emplace(state->client);
  }
  // The acknowledgement waits until the picks it hands over are on disk: the backend never gives them out
  // again, so a crash would lose them.
  static std::atomic<bool> wait_logged{false};
  if (!write_kept_queue(app, ids)) {
    if (!wait_logged.exchange(true))
      log::warn(kWorkerLogTarget, "acknowledgements wait until the kept queue can be written");
    return;
  }
  wait_logged.store(false);

  auto reply = post_ack(*client, ids);
  if (!reply) {
    log::warn(kWorkerLogTarget, "ack failed: {}", reply.error().code());
    return;
  }
  StateGuard state = app.state->lock();
  auto& queue = state->pick_queue;
  for (const std::string& id : reply->acked) {
    for (QueuedPick& entry : queue) {
      if (entry.pick.pick_id == id) {
        entry.acked = true;
        break;
      }
    }
  }
  std::size_t removed = 0;
  for (const std::string& id : reply->unknown) {
    removed += std::erase_if(
        queue, [&](const QueuedPick& e) { return e.pick.pick_id == id && e.pick.mode != kPickModeHandoff; });
  }
  if (removed > 0) log::info(kWorkerLogTarget, "{} picks were reclaimed by the server", removed);
  state.unlock();
  write_kept_queue(app);
}

void ack_loop(App& app, std::stop_token stop) {
  // Only queued picks are acknowledged: with none, the loop sleeps until the queue changes.
  auto idle = [](const AppState& s) -> std::optional<SteadyTime> {
    if (s.paired() && !s.pick_queue.empty()) return std::nullopt;
    return kNoDeadline;
  };
  run_loop(*app.state,
           LoopPlan{unless_idle(*app.state, app.clock, idle, every(app.clock, app.timings.ack_period)),
                    [&app](std::stop_token) { ack_cycle(app); }, false, LoopEnd::never},
           stop);
}

}  // namespace sorvin
