// The picks whose filling again could make a second application, kept for as long as a backend may still
// offer one again (a fault on its side, a lease running out as the receipt lands): those whose form the
// engine was asked to submit and whose outcome does not say that nothing went out, and those handed off.
// Such a pick is never filled a second time; a hand-off pick (which never submits by itself) is never
// refused for it.
//
// submitted_picks.json is a JSON array of {"pick_id", "company", "receipt_id" (or null), "at" (Unix
// seconds)}, kept like the other kept files (private, written whole through a temporary file, a damaged
// entry set aside by itself). An entry stays 30 days, and the last 2,000 stay whatever their age. A pick's
// entry is written before its kept receipt leaves pending_receipts.json, so no crash between the two can
// lose it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace sorvin {

inline constexpr std::chrono::hours kSubmittedPickKeptFor{24 * 30};
inline constexpr std::size_t kSubmittedPicksKeptAtLeast = 2000;

struct SubmittedPick {
  std::string pick_id;
  std::string company;
  std::optional<std::string> receipt_id;  // none for a hand-off, or a form parked after its receipt
  std::int64_t at = 0;                    // Unix seconds
  friend bool operator==(const SubmittedPick&, const SubmittedPick&) = default;
};

std::filesystem::path submitted_picks_path();  // data_dir() / "submitted_picks.json"

// Adds the pick (an earlier entry of it is replaced) and lets go of the entries past their keeping. False
// when the file could not be written (a full disk: said once, and once more when it ends); the caller then
// keeps what depends on it.
bool remember_submitted_pick(const SubmittedPick& pick, SysTime now);
// Every entry, by pick id.
std::map<std::string, SubmittedPick, std::less<>> load_submitted_picks();
// The pick's entry, when this computer submitted or handed it off.
std::optional<SubmittedPick> submitted_pick(std::string_view pick_id);
// True the first time in this run that `pick_id` is said to be offered again: the caller logs it once.
bool first_offer_again(std::string_view pick_id);

}  // namespace sorvin
