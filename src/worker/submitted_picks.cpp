/*
 * Keeps a JSON array on disk with one entry for each submitted pick, so that a later start still
 * knows what was submitted. Remembering a pick reads the whole file, replaces that pick's entry,
 * prunes and writes everything back; lookups read the file as well. One mutex covers each of these
 * rounds and also the two maps held in memory by file path. The helpers don't take it themselves:
 * load_locked, said_again and failing are to be used with it held.
 */
#include "worker/submitted_picks.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/json_entries.hpp"
#include "common/kept_file.hpp"
#include "config/data_dir.hpp"
#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kFileName = "submitted_picks.json";
constexpr std::string_view kWhat = "record of submitted picks";

// Only the pick id and the time are required. A company or receipt id that is absent or of another
// type leaves its field at the default, so the entry still counts.
std::expected<SubmittedPick, std::string> read_entry(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc) return std::unexpected(doc.error().message);
  const Json& e = *doc;
  if (!e.is_object()) return std::unexpected(std::string("not an object"));
  auto pick_id = e.find("pick_id");
  auto at = e.find("at");
  if (pick_id == e.end() || !pick_id->is_string() || pick_id->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("no pick id"));
  // The time must be a JSON integer; 1.5 or a number in quotes refuses the entry.
  if (at == e.end() || !at->is_number_integer()) return std::unexpected(std::string("no time"));
  SubmittedPick out;
  out.pick_id = pick_id->get<std::string>();
  out.at = at->get<std::int64_t>();
  if (auto company = e.find("company"); company != e.end() && company->is_string())
    out.company = company->get<std::string>();
  if (auto receipt = e.find("receipt_id"); receipt != e.end() && receipt->is_string())
    out.receipt_id = receipt->get<std::string>();
  return out;
}

// With a null `into` entries are checked but not collected, which is how the write uses it.
// Otherwise the reader keeps the pointer, so the vector must live as long as the reader does.
KeptFileReader entry_reader(std::vector<SubmittedPick>* into) {
  KeptFileReader reader;
  reader.what = kWhat;
  reader.log_target = kWorkerLogTarget;
  reader.take = [into](std::string_view bytes) -> std::expected<void, std::string> {
    auto entry = read_entry(bytes);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (into != nullptr) into->push_back(std::move(*entry));
    return {};
  };
  // Works on the raw bytes of the entry and not on a parsed pick, so it doesn't depend on `take`
  // having accepted them.
  reader.name = [](std::string_view bytes) {
    auto pick = find_string_member(bytes, "pick_id");
    return pick ? "pick " + *pick : std::string();
  };
  return reader;
}

// A missing receipt is written as null; read_entry accepts only a string there, so it comes back
// as missing.
Json entry_json(const SubmittedPick& p) {
  return Json{{"pick_id", p.pick_id},
              {"company", p.company},
              {"receipt_id", p.receipt_id ? Json(*p.receipt_id) : Json(nullptr)},
              {"at", p.at}};
}

std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

// The file is read whenever it is asked about (rarely: a pull that brings picks, a hold that ran out), so a
// start reads what the last run left, never what this process remembers of it.
std::vector<SubmittedPick> load_locked() {
  // std::mutex can't be locked twice by one thread, so this relies on the caller's lock and takes
  // none.
  std::vector<SubmittedPick> entries;
  read_kept_file(submitted_picks_path(), entry_reader(&entries));
  return entries;
}

// The picks said to be offered again in this run, by file (a data directory each).
std::map<std::filesystem::path, std::set<std::string>>& said_again() {
  static std::map<std::filesystem::path, std::set<std::string>> picks;
  return picks;
}
// Whether the last write failed, by file.
std::map<std::filesystem::path, bool>& failing() {
  static std::map<std::filesystem::path, bool> files;
  return files;
}

// Keeps the entries of the last `kSubmittedPickKeptFor` and, whatever their age, the newest
// `kSubmittedPicksKeptAtLeast`.
void prune(std::vector<SubmittedPick>& entries, SysTime now) {
  // Oldest first. The sort is stable, so among equal times the one added last stays last and
  // counts as the newest.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SubmittedPick& a, const SubmittedPick& b) { return a.at < b.at; });
  if (entries.size() <= kSubmittedPicksKeptAtLeast) return;
  const std::int64_t oldest_kept =
      unix_seconds(now) - std::chrono::duration_cast<std::chrono::seconds>(kSubmittedPickKeptFor).count();
  // The most that may go, counted from the old end. If 3 had to be kept and there were 5, only the
  // first two could be dropped, and the loop stops sooner at the first one still young enough.
  const std::size_t old_ones = entries.size() - kSubmittedPicksKeptAtLeast;
  std::size_t drop = 0;
  while (drop < old_ones && entries[drop].at < oldest_kept) ++drop;
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace

std::filesystem::path submitted_picks_path() {
  return data_dir() / std::string(kFileName);
}

bool remember_submitted_pick(const SubmittedPick& pick, SysTime now) {
  std::lock_guard lock(record_mutex());
  std::vector<SubmittedPick> entries = load_locked();
  // Removing before adding keeps one entry per pick: remembering it again replaces its company,
  // receipt and time.
  std::erase_if(entries, [&](const SubmittedPick& e) { return e.pick_id == pick.pick_id; });
  entries.push_back(pick);
  prune(entries, now);

  std::string text = "[";
  for (const SubmittedPick& e : entries) {
    // A length of 1 is the opening bracket alone, so the first entry gets no comma before it.
    if (text.size() > 1) text += ',';
    text += dump_json(entry_json(e));
  }
  text += ']';
  const std::filesystem::path path = submitted_picks_path();
  (void)make_private_folder(path.parent_path());  // the write reports a folder that cannot be made
  // The flag is passed by reference and starts as false for a path not seen before. It lives in a
  // shared map, so the write has to happen while the mutex is held.
  return write_kept_file(path, text, entry_reader(nullptr), failing()[path]);
}

std::map<std::string, SubmittedPick, std::less<>> load_submitted_picks() {
  std::lock_guard lock(record_mutex());
  std::map<std::string, SubmittedPick, std::less<>> out;
  for (SubmittedPick& e : load_locked()) {
    // The id is copied out first, because `e` is moved from in the next call.
    std::string id = e.pick_id;
    // Should the file hold a pick twice, the later entry wins, which in a file sorted by prune is
    // the newer one.
    out.insert_or_assign(std::move(id), std::move(e));
  }
  return out;
}

std::optional<SubmittedPick> submitted_pick(std::string_view pick_id) {
  // Takes the mutex inside, so this must not be called with it held. The map is a local copy, and
  // the entry is returned by value.
  auto all = load_submitted_picks();
  auto it = all.find(pick_id);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

bool first_offer_again(std::string_view pick_id) {
  std::lock_guard lock(record_mutex());
  // insert reports true only when the id was not yet in the set: true the first time a pick is
  // asked about for this file, false afterwards. The set is in memory only, so a new process
  // starts over.
  return said_again()[submitted_picks_path()].insert(std::string(pick_id)).second;
}

}  // namespace sorvin
