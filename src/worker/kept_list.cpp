#include "worker/kept_list.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "config/data_dir.hpp"
#include "crashlog/log.hpp"
#include "hold_cache/held_picks.hpp"
#include "worker/log_target.hpp"

namespace sorvin {

namespace {

JsonParseRules kept_rules() {
  JsonParseRules rules;
  rules.duplicates_allowed_everywhere = true;
  rules.max_depth = kKeptFileMaxDepth;
  return rules;
}

std::optional<KeptEntry> read_entry(const Json& entry, bool keyed) {
  if (!entry.is_object() || !entry.contains("pick") || !entry.contains("body")) return std::nullopt;
  auto pick = PullPick::from_json(entry["pick"]);
  const Json& body = entry["body"];
  if (!pick || !body.is_object() || (keyed && kept_key(body).empty())) return std::nullopt;
  return KeptEntry{std::move(*pick), body};
}

}  // namespace

std::string kept_key(const Json& body) {
  auto it = body.find("idempotency_key");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<KeptRead> parse_kept_entries(std::string_view text, bool keyed) {
  auto doc = parse_json(text, kept_rules());
  if (!doc || !doc->is_array()) return std::nullopt;
  KeptRead out;
  for (const Json& item : *doc) {
    if (auto entry = read_entry(item, keyed)) {
      out.entries.push_back(std::move(*entry));
    } else {
      ++out.unreadable;
    }
  }
  return out;
}

KeptList::KeptList(std::string file_name, std::string what, bool keyed)
    : file_name_(std::move(file_name)), what_(std::move(what)), keyed_(keyed) {}

std::filesystem::path KeptList::path() const { return data_dir() / file_name_; }

std::vector<KeptEntry> KeptList::load_locked() const {
  const auto file = path();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  std::optional<KeptRead> read;
  if (auto text = read_file(file)) read = parse_kept_entries(*text, keyed_);
  if (read && read->unreadable == 0) return std::move(read->entries);
  // What could not be read stays in the file moved aside, for a person to look at; the entries that could be
  // read are written back at once, so they are neither lost nor read twice.
  const std::string why = read ? fmt::format("held {} entries that could not be read as {}", read->unreadable, what_)
                               : fmt::format("could not be read as {}", what_);
  if (auto moved = move_file_aside(file, why); !moved) {
    log::warn(kWorkerLogTarget, "could not move the {} aside: {}", what_, moved.error().message);
    return read ? std::move(read->entries) : std::vector<KeptEntry>{};
  }
  if (!read) return {};
  save_locked(read->entries);
  return std::move(read->entries);
}

void KeptList::save_locked(const std::vector<KeptEntry>& entries) const {
  Json doc = Json::array();
  for (const auto& entry : entries) {
    Json item = Json::object();
    item["pick"] = held_pick_json(entry.pick);
    item["body"] = entry.body;
    doc.push_back(std::move(item));
  }
  (void)make_private_folder(path().parent_path());  // the write below reports a folder that cannot be made
  const ReaderCheck readable = [keyed = keyed_](std::string_view text) {
    return parse_kept_entries(text, keyed).has_value();
  };
  if (auto r = write_file_atomic(path(), dump_json(doc), readable); !r) {
    log::warn(kWorkerLogTarget, "could not write the {}: {}", what_, r.error().message);
  }
}

std::vector<KeptEntry> KeptList::load() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

void KeptList::put(const KeptEntry& entry, bool one_per_pick) {
  std::lock_guard lock(mutex_);
  auto list = load_locked();
  const std::string key = kept_key(entry.body);
  std::erase_if(list, [&](const KeptEntry& e) {
    return kept_key(e.body) == key || (one_per_pick && e.pick.pick_id == entry.pick.pick_id);
  });
  list.push_back(entry);
  save_locked(list);
}

void KeptList::remove_if(const std::function<bool(const KeptEntry&)>& drop) {
  std::lock_guard lock(mutex_);
  auto list = load_locked();
  const auto before = list.size();
  std::erase_if(list, drop);
  if (list.size() != before) save_locked(list);
}

}  // namespace sorvin
