// The acknowledgement loop: every 2 s it tells the backend which queued picks (not hand-offs) have waited
// at least the idle time on this computer, marks those the backend confirmed, and drops those it says it
// no longer hands here. It never looks at pause, shutdown or the pairing.
//
// ack_cycle is the pass tests call; ack_loop the loop the setup step starts. The state lock is taken twice
// per cycle, briefly, never across the request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "api/picks.hpp"
#include "state/app_state.hpp"

namespace sorvin {

class App;

inline constexpr const char* kAckIdleEnv = "SORVIN_ACK_IDLE_SECS";
inline constexpr std::uint64_t kDefaultAckIdleSeconds = 60;

// The idle time from the variable's text: an optional "+" then ASCII digits fitting 64 bits; anything else
// (absent included) gives 60.
std::uint64_t parse_ack_idle_seconds(std::optional<std::string_view> text);
// The same from the environment, read on every call.
std::uint64_t ack_idle_seconds();

// Each cycle keeps queued_picks.json in step with the queue (not hand-offs), each pick marked acknowledged
// from before its acknowledgement is sent. The backend hands an acknowledged pick out no more (it is this
// worker's to finish), so one that a crash took out of memory must come back from here.
void ack_cycle(App& app);
// The cycles, every 2 s (start-up has put the kept picks back in the queue before).
void ack_loop(App& app, std::stop_token stop);

// The file of acknowledged queued picks.
std::filesystem::path kept_queue_path();  // data_dir() / "queued_picks.json"
// Run once at start-up, before any loop starts (the first pull counts the queue, and a cycle or a pull's
// reply rewrites the file from it): each kept pick goes back in the queue, except one that a kept receipt or
// park, or a hold of an earlier run, already settles (it only leaves the file).
// Only the picks of the present pairing come back (the account that pulled them is kept with each; a pick
// an earlier release kept without one is the present pairing's unless an unpair was recorded after the file
// was last written, and is kept with its account from then on); while unpaired none does: with an unpair on
// record the file is emptied, otherwise it waits for the pairing to be known. `pair_first`, when given, runs
// first under the state lock (a pairing known late is taken up there, so no pull can rewrite the file before
// its picks are back); false from it restores nothing.
void restore_kept_queue(App& app, const std::function<bool(AppState&)>& pair_first = {});
// The pairing ended: the kept queue is emptied on disk as the queue is in memory (call after the unpair,
// without the state lock). A file that cannot be written is emptied by the next start.
void let_go_of_kept_picks();
// The picks of a pull's reply (not hand-offs) are added to the file, not acknowledged, before the reply is
// acted on: a crash right after the pull must not lose what the backend has handed over. They stay in it,
// whatever a cycle writes meanwhile, until the pull has taken them into the queue or turned them away. A
// pick the pull turns away whatever comes (`settled`: its receipt or park was kept as the request left) is
// not added: a crash before the pull is done must not leave it in the file after its park or receipt has
// been taken, for the next start to fill it again.
// Each is kept with `account`, the pairing's that pulled it.
void keep_pulled_picks(const std::vector<PullPick>& picks, const TextSet& settled = {},
                       const std::optional<std::string>& account = std::nullopt);
// The pull has taken in or turned away the picks it kept: writes the file from the queue when they differ.
void keep_queue_in_step(App& app);
// A fill took the pick out of the queue, or its park or receipt was taken: it leaves the file too (call after
// the queue no longer has it, and before the park or receipt leaves its own file). False when the file could
// not be written: a later write takes it out.
bool unkeep_queued_pick(std::string_view pick_id);
// The backend took the pick's park or receipt: every hold of it leaves held_picks.json, and it leaves the
// kept queue. Called before the kept request leaves its own file, so no later start finds the pick in either
// with nothing left to say it was settled. False when either file could not be written: the kept request
// then stays in its file, to say so at the next start.
bool forget_settled_pick(std::string_view pick_id);

}  // namespace sorvin
