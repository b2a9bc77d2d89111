/*
 * Turns kept entries into a JSON array on disk and back, one entry at a time, with the same entry
 * check used for reading and for writing. put and remove_if hold mutex_ while they load the whole
 * list, change it in memory and save it whole, so one change cannot overwrite another made through
 * the same object. load_locked and save_locked take no lock themselves; code that pairs them must
 * hold mutex() across both. picks_set_aside works apart from this, scanning the raw bytes of side
 * files without the lock.
 */
#include "worker/kept_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>
#include <utility>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/json_entries.hpp"
#include "common/kept_file.hpp"
#include "config/data_dir.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"

namespace sorvin {

namespace {

// One entry alone: the list's own bracket is not around it.
JsonParseRules kept_entry_rules() {
  JsonParseRules rules;
  rules.duplicates_allowed_everywhere = true;
  // The limit for the whole file is the default depth plus two; taking off the array's level
  // leaves the entry object and a body of the full default depth.
  rules.max_depth = kKeptFileMaxDepth - 1;
  return rules;
}

// The optional members are lenient only when absent: no "account_id" reads as none and no
// "submit_asked" as true, but either one with a wrong type refuses the whole entry instead of
// falling back to the default.
std::optional<KeptEntry> read_entry(const Json& entry, bool keyed) {
  if (!entry.is_object() || !entry.contains("pick") || !entry.contains("body")) return std::nullopt;
  auto pick = PullPick::from_json(entry["pick"]);
  const Json& body = entry["body"];
  if (!pick || !body.is_object() || (keyed && kept_key(body).empty())) return std::nullopt;
  std::optional<std::string> account;
  if (auto it = entry.find("account_id"); it != entry.end()) {
    if (!it->is_string()) return std::nullopt;
    account = it->get<std::string>();
  }
  bool submit_asked = true;
  if (auto it = entry.find("submit_asked"); it != entry.end()) {
    if (!it->is_boolean()) return std::nullopt;
    submit_asked = it->get<bool>();
  }
  return KeptEntry{std::move(*pick), body, std::move(account), submit_asked};
}

std::expected<KeptEntry, std::string> read_entry_bytes(std::string_view bytes, bool keyed) {
  auto doc = parse_json(bytes, kept_entry_rules());
  if (!doc) return std::unexpected(doc.error().message);
  auto entry = read_entry(*doc, keyed);
  if (!entry) return std::unexpected(std::string(keyed ? "not a pick with a keyed request" : "not a pick"));
  return std::move(*entry);
}

// "key k, pick p" from what can still be read of a damaged entry.
std::string name_entry(std::string_view bytes) {
  // Either part can be missing, so the result may be "key k, pick p", one of the two alone, or
  // empty text.
  std::vector<std::string> parts;
  if (auto key = find_string_member(bytes, "idempotency_key")) parts.push_back("key " + *key);
  if (auto pick = find_string_member(bytes, "pick_id")) parts.push_back("pick " + *pick);
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The file's reader; `into` receives the entries read (none for a check).
KeptFileReader entry_reader(std::string_view what, bool keyed, std::vector<KeptEntry>* into) {
  KeptFileReader reader;
  reader.what = what;
  reader.log_target = kWorkerLogTarget;
  reader.open = '[';
  // The lambda keeps the raw pointer, so the vector must outlive the reader. With a null pointer
  // the entry is parsed in full and then dropped, which makes the same function the read-back
  // check of save_locked.
  reader.take = [keyed, into](std::string_view bytes) -> std::expected<void, std::string> {
    auto entry = read_entry_bytes(bytes, keyed);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (into != nullptr) into->push_back(std::move(*entry));
    return {};
  };
  reader.name = name_entry;
  if (keyed) {
    // Copies the text into the lambda, because the string_view parameter may refer to characters
    // that are gone by the time this runs.
    reader.set_aside = [what = std::string(what)](const std::filesystem::path& file, std::string_view bytes,
                                                  const std::filesystem::path& side) {
      // Its pick can no longer be told: nothing stops it being filled again or its request being lost.
      if (!find_string_member(bytes, "pick_id")) {
        log::error(
            kWorkerLogTarget,
            "{}: a damaged entry of the {} set aside in {} names no pick that can be read: a sent form "
            "may lack its receipt, or a parked pick its park",
            file.string(), what, side.string());
      }
    };
  }
  return reader;
}

// Leaves out what read_entry assumes by default: an entry with no account and submit_asked true is
// written with just "pick" and "body", and reads back the same.
Json entry_json(const KeptEntry& entry) {
  Json item = Json::object();
  item["pick"] = held_pick_json(entry.pick);
  item["body"] = entry.body;
  if (entry.account_id) item["account_id"] = *entry.account_id;
  if (!entry.submit_asked) item["submit_asked"] = false;
  return item;
}

}  // namespace

std::string kept_key(const Json& body) {
  auto it = body.find("idempotency_key");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// With no account paired, an entry that names one does not match and has to wait, since a filled
// optional never equals an empty one.
bool kept_for_account(const KeptEntry& entry, const std::optional<std::string>& paired_account) {
  return !entry.account_id || entry.account_id == paired_account;
}

bool waits_for_its_account(const KeptEntry& entry, const std::optional<std::string>& paired_account,
                           PickWaits& waits, std::string_view what) {
  if (kept_for_account(entry, paired_account)) {
    waits.end(entry.pick.pick_id);
    return false;
  }
  if (waits.begin(entry.pick.pick_id)) {
    log::info(kWorkerLogTarget, "{} {} waits: its pick was pulled under another account than the one paired",
              what, entry.pick.job.company);
  }
  return true;
}

// Only counts what it cannot read; nothing is logged or set aside here. Two good entries, one
// damaged one and text after the array give two entries and an unreadable count of 2, as trailing
// text counts once whatever its length.
std::optional<KeptRead> parse_kept_entries(std::string_view text, bool keyed) {
  auto split = split_json_entries(text, '[');
  if (!split) return std::nullopt;
  KeptRead out;
  for (const JsonEntryBytes& item : split->entries) {
    auto entry = read_entry_bytes(item.bytes, keyed);
    // An entry marked as cut short is counted as unreadable even if its bytes happen to parse.
    if (entry && !item.cut_short) {
      out.entries.push_back(std::move(*entry));
    } else {
      ++out.unreadable;
    }
  }
  if (!split->trailing.empty()) ++out.unreadable;
  return out;
}

KeptList::KeptList(std::string file_name, std::string what, bool keyed)
    : file_name_(std::move(file_name)), what_(std::move(what)), keyed_(keyed) {}

std::filesystem::path KeptList::path() const {
  return data_dir() / file_name_;
}

// Although const, this may rewrite the file, so even a caller that only wants to read needs mutex_
// held.
std::vector<KeptEntry> KeptList::load_locked() const {
  // An entry that cannot be read is set aside by itself, and the file rewritten with the others, so it
  // neither costs them nor is read twice.
  std::vector<KeptEntry> entries;
  read_kept_file(path(), entry_reader(what_, keyed_, &entries));
  return entries;
}

// The result speaks for the list file alone: entries refused and set aside do not turn it false.
bool KeptList::save_locked(const std::vector<KeptEntry>& entries) {
  // Each entry is written only as its reader reads it back; one that would be refused (deeper than the reader
  // goes) is set aside by itself, with its bytes, rather than make the whole file unreadable.
  const KeptFileReader check = entry_reader(what_, keyed_, nullptr);
  std::string text = "[";
  std::string refused;
  for (const auto& entry : entries) {
    const std::string item = dump_json(entry_json(entry));
    if (item.empty() || !check.take(item)) {
      log::error(kWorkerLogTarget, "the {} entry of pick {} would not read back; set it aside", what_,
                 entry.pick.pick_id);
      refused += item + "\n";
      continue;
    }
    // Tests what has been written rather than the position in the list, so a refused first entry
    // leaves no stray comma: A refused, then B and C, gives [B,C].
    if (text.size() > 1) text += ',';
    text += item;
  }
  text += ']';
  (void)make_private_folder(path().parent_path());  // the write below reports a folder that cannot be made
  // Goes to disk before the list that no longer holds these entries. A failure here is logged and
  // does not stop the list from being written.
  if (!refused.empty()) {
    if (auto r = write_aside_file(path(), "bad-entries", refused); !r) {
      log::warn(kWorkerLogTarget, "could not set aside the {}: {}", what_, r.error().message);
    }
  }
  return write_kept_file(path(), text, check, failing_);
}

TextSet KeptList::picks_set_aside() const {
  TextSet out;
  const std::filesystem::path file = path();
  const std::string prefix = file_name_ + ".bad-";
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop and so an empty set,
  // not an exception.
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with(".tmp")) continue;
    auto text = read_own_file(e.path());
    if (!text || !*text) continue;
    const std::string_view bytes = **text;
    constexpr std::string_view kMember = "\"pick_id\"";
    // Searches the bytes instead of parsing them, since a side file holds damaged entries and may
    // hold several. Each search starts one byte past the last hit, so every occurrence of the
    // quoted member name is tried.
    for (auto at = bytes.find(kMember); at != std::string_view::npos; at = bytes.find(kMember, at + 1)) {
      if (auto id = find_string_member(bytes.substr(at), "pick_id")) out.insert(std::move(*id));
    }
  }
  return out;
}

// The mutex is not recursive: a caller that already holds mutex() must use load_locked, and must
// not call put or remove_if either.
std::vector<KeptEntry> KeptList::load() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

bool KeptList::put(const KeptEntry& entry, bool one_per_pick) {
  std::lock_guard lock(mutex_);
  auto list = load_locked();
  const std::string key = kept_key(entry.body);
  // A replaced entry moves to the end: putting k1 into [k1, k2] gives [k2, k1]. Bodies without a
  // key all compare as "", so they count as the same entry.
  std::erase_if(list, [&](const KeptEntry& e) {
    return kept_key(e.body) == key || (one_per_pick && e.pick.pick_id == entry.pick.pick_id);
  });
  list.push_back(entry);
  return save_locked(list);
}

// The predicate runs with mutex_ held and must not call back into this list's locking methods.
bool KeptList::remove_if(const std::function<bool(const KeptEntry&)>& drop) {
  std::lock_guard lock(mutex_);
  auto list = load_locked();
  const auto before = list.size();
  std::erase_if(list, drop);
  // When nothing was dropped this is true without a write.
  return list.size() == before || save_locked(list);
}

}  // namespace sorvin
