#include "hold_cache/held_picks.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "api/resume_rows.hpp"
#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/json_entries.hpp"
#include "common/kept_file.hpp"
#include "common/lock_check.hpp"
#include "config/data_dir.hpp"
#include "config/record_files.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

// Serialises every read-change-write of held_picks.json in this process.
std::mutex& held_picks_lock() {
  static std::mutex m;
  return m;
}

KeptFileReader held_reader(HeldPickCache* into);

// The last write failed, guarded by the file's lock: a full disk is said once, and once more when it ends.
bool& held_write_failing() {
  static bool failing = false;
  return failing;
}

bool save_unlocked(const std::filesystem::path& path, const HeldPickCache& cache) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = make_private_folder(folder); !made) {
      log::warn(kHoldCacheLogTarget, "{}", made.error().message);
      return false;
    }
  }
  Json doc = Json::object();
  for (const auto& [hold_id, entry] : cache) {
    Json held = Json::object();
    held["pick"] = held_pick_json(entry.pick);
    doc[hold_id] = std::move(held);
  }
  const std::string text = dump_json(doc);
  if (text.empty()) {
    log::warn(kHoldCacheLogTarget, "could not serialise held-pick cache: {}", "out of memory");
    return false;
  }
  const auto readable = [](std::string_view existing) {
    return kept_file_reads_whole(existing, held_reader(nullptr));
  };
  if (auto r = write_file_atomic(path, text, readable); !r) {
    if (!std::exchange(held_write_failing(), true))
      log::warn(kHoldCacheLogTarget, "could not write held-pick cache: {}", r.error().message);
    return false;
  }
  if (std::exchange(held_write_failing(), false))
    log::info(kHoldCacheLogTarget, "the held-pick cache could be written again");
  return true;
}

JsonParseRules held_picks_rules() {
  JsonParseRules rules;
  rules.map_paths = {""};  // a hold id given twice: the later entry wins
  for (const char* pick : {"/*/pick", "/*/0"}) {
    for (auto& p : records::pull_pick_map_paths(pick)) rules.map_paths.push_back(std::move(p));
  }
  return rules;
}

// The hold id an entry's bytes ("id":{...}) start with, when it reads as plain text.
std::optional<std::string> entry_hold_id(std::string_view bytes) {
  if (!bytes.starts_with('"')) return std::nullopt;
  const std::size_t end = bytes.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  auto id = parse_json(bytes.substr(0, end + 1));
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// "hold h, pick p" from what can still be read of a damaged entry.
std::string name_held_entry(std::string_view bytes) {
  std::string out;
  if (auto hold = entry_hold_id(bytes)) out = "hold " + *hold;
  if (auto pick = find_string_member(bytes, "pick_id")) out += (out.empty() ? "pick " : ", pick ") + *pick;
  return out;
}

// The file's reader, one entry at a time; `into` receives the holds read (none for a check). A hold id given
// twice keeps the later entry.
KeptFileReader held_reader(HeldPickCache* into) {
  KeptFileReader reader;
  reader.what = "held picks";
  reader.log_target = kHoldCacheLogTarget;
  reader.open = '{';
  reader.take = [into](std::string_view bytes) -> std::expected<void, std::string> {
    auto doc = parse_json("{" + std::string(bytes) + "}", held_picks_rules());
    if (!doc) return std::unexpected(doc.error().message);
    if (doc->size() != 1) return std::unexpected(std::string("not one hold"));
    auto entry = CachedHold::from_json(doc->begin().value());
    if (!entry) return std::unexpected(entry.error().message);
    if (into != nullptr) (*into)[doc->begin().key()] = std::move(*entry);
    return {};
  };
  reader.name = name_held_entry;
  return reader;
}

HeldPickCache load_unlocked(const std::filesystem::path& path) {
  HeldPickCache cache;
  read_kept_file(path, held_reader(&cache));
  return cache;
}

}  // namespace

std::expected<CachedHold, JsonError> CachedHold::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "CachedHold", {"pick"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "CachedHold");
  CachedHold out;
  if (auto pick = records::req_record<PullPick>(f, "pick")) out.pick = std::move(*pick);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::filesystem::path held_picks_path() {
  return data_dir() / "held_picks.json";
}
std::filesystem::path resume_kit_path() {
  return data_dir() / "resumes.json";
}

Json held_pick_json(const PullPick& pick) {
  Json out = Json::object();
  out["pick_id"] = pick.pick_id;
  Json job = Json::object();
  job["company"] = pick.job.company;
  job["title"] = pick.job.title;
  job["url"] = pick.job.url;
  job["ats"] = pick.job.ats;
  out["job"] = std::move(job);
  out["approved_texts"] = pick.approved_texts;
  out["link_bank"] = pick.link_bank;
  Json identity = Json::object();
  for (const auto& [k, v] : pick.identity) identity[k] = v;  // std::map: byte order of the names
  out["identity"] = std::move(identity);
  Json bank = Json::object();
  for (const auto& [k, v] : pick.bank_by_key) bank[k] = v;
  out["bank_by_key"] = std::move(bank);
  out["record_version"] = pick.record_version;
  serialize_resume_list(out, "resume_renditions", pick.resume_renditions);
  out["auto_mode"] = pick.auto_mode;
  out["mode"] = pick.mode;
  return out;
}

std::optional<HeldPickCache> parse_held_picks(std::string_view text) {
  auto doc = parse_json(text, held_picks_rules());
  if (!doc || !doc->is_object()) return std::nullopt;
  HeldPickCache cache;
  for (const auto& [hold_id, value] : doc->items()) {
    auto entry = CachedHold::from_json(value);
    if (!entry) return std::nullopt;  // one bad entry makes the whole file unreadable
    cache[hold_id] = std::move(*entry);
  }
  return cache;
}

HeldPickCache load_held_picks(const std::filesystem::path& path) {
  std::lock_guard lock(held_picks_lock());
  return load_unlocked(path);
}

bool save_held_picks(const std::filesystem::path& path, const HeldPickCache& cache) {
  std::lock_guard lock(held_picks_lock());
  return save_unlocked(path, cache);
}

bool remember_held_pick(std::string_view hold_id, const PullPick& pick) {
  lock_check::assert_not_holding_state("writing the held-pick cache");
  std::lock_guard lock(held_picks_lock());
  const auto path = held_picks_path();
  HeldPickCache cache = load_unlocked(path);
  cache[std::string(hold_id)] = CachedHold{pick};
  return save_unlocked(path, cache);
}

namespace {

// Removes the entries `drop` names, under the file's lock; writes the file only when there was one.
template <class Drop>
bool forget_held_if(Drop drop) {
  lock_check::assert_not_holding_state("writing the held-pick cache");
  std::lock_guard lock(held_picks_lock());
  const auto path = held_picks_path();
  HeldPickCache cache = load_unlocked(path);
  if (std::erase_if(cache, drop) == 0) return true;
  return save_unlocked(path, cache);
}

}  // namespace

bool forget_held_pick(std::string_view hold_id) {
  return forget_held_if([&](const auto& entry) { return entry.first == hold_id; });
}

bool forget_held_picks_of(std::string_view pick_id) {
  return forget_held_if([&](const auto& entry) { return entry.second.pick.pick_id == pick_id; });
}

void save_resume_kit(const std::vector<ResumeRendition>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(serialize_resume_rendition(e));
  const std::string text = dump_json(list);
  if (text.empty()) return;  // serialisation failed (out of memory): nothing is written
  const auto readable = [](std::string_view existing) { return parse_resume_kit(existing).has_value(); };
  if (auto r = write_file_atomic(resume_kit_path(), text, readable); !r) {
    warn_record_not_persisted("the resume kit list", r.error().message);
  }
}

std::optional<std::vector<ResumeRendition>> parse_resume_kit(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  auto list = records::read_record_array<ResumeRendition>(*doc, "resumes.json");
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::vector<ResumeRendition> load_resume_kit() {
  // Read at start: a file that cannot be used is said once and moved aside before the list is saved over it.
  auto text = read_record_or_set_aside(resume_kit_path(), "a resume list",
                                       [](std::string_view t) { return parse_resume_kit(t).has_value(); });
  if (!text) return {};
  return parse_resume_kit(*text).value_or(std::vector<ResumeRendition>{});
}

}  // namespace sorvin
