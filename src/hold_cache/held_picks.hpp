// Two small files of the data directory that must survive a restart: held_picks.json, the pick of every
// held form exactly as the backend handed it out (keyed by the backend's hold id), and resumes.json, the
// account's resume list as this worker knows it.
//
// Every read-change-write of held_picks.json runs under one process-wide lock, and every write replaces the
// file atomically, so concurrent tasks never lose each other's entries and a crash never leaves half a file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/picks.hpp"
#include "common/json.hpp"

namespace sorvin {

inline constexpr std::string_view kHoldCacheLogTarget = "sorvin_worker_lib::hold_cache";

struct CachedHold {
  PullPick pick;

  static std::expected<CachedHold, JsonError> from_json(const Json& value);
  friend bool operator==(const CachedHold&, const CachedHold&) = default;
};

// Hold id -> the held pick.
using HeldPickCache = std::map<std::string, CachedHold>;

std::filesystem::path held_picks_path();
std::filesystem::path resume_kit_path();

// A pick in its stored form: every member, in declared order, `identity` sorted by name, each resume in its
// seven-member form.
Json held_pick_json(const PullPick& pick);

// The cache a file's text holds; none when any entry is refused.
std::optional<HeldPickCache> parse_held_picks(std::string_view text);
// The whole cache, hold by hold: what cannot be read is said and set aside at once (common/kept_file).
HeldPickCache load_held_picks(const std::filesystem::path& path);
// Writes the whole cache. Each returns false when the file could not be written (it holds what it held); the
// first failure of a run of them is logged, and the write that ends it.
bool save_held_picks(const std::filesystem::path& path, const HeldPickCache& cache);
// The three below read and rewrite the file: never under the shared state's lock (debug builds check it).
// Inserts or replaces the entry of `hold_id` and writes the file.
bool remember_held_pick(std::string_view hold_id, const PullPick& pick);
// Removes the entry of `hold_id`; writes the file only when there was one.
bool forget_held_pick(std::string_view hold_id);
// Removes every entry of the pick; writes the file only when there was one.
bool forget_held_picks_of(std::string_view pick_id);

// Writes resumes.json from the list (the caller holds the shared-state lock); failures are logged.
void save_resume_kit(const std::vector<ResumeRendition>& entries);
// The list a resumes.json text holds; none when refused.
std::optional<std::vector<ResumeRendition>> parse_resume_kit(std::string_view text);
// The list resumes.json holds, read with the resume reader (the two panel-only members read as false and "");
// empty when the file is missing or cannot be used (then said once and moved aside).
std::vector<ResumeRendition> load_resume_kit();

}  // namespace sorvin
