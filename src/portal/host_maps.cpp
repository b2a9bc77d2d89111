#include "portal/host_maps.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "config/data_dir.hpp"
#include "config/record_files.hpp"
#include "portal/portal_secret.hpp"

namespace sorvin {
namespace {

// Load, change and rewrite one map file under the map-file lock; the warn line comes after the lock is let
// go.
template <class Change>
bool locked_rewrite(std::string_view file_name, Change&& change) {
  std::expected<void, IoError> saved;
  {
    std::lock_guard lock(map_files_lock());
    HostMap map = load_int_map(file_name);
    change(map);
    saved = save_int_map(file_name, map);
  }
  if (!saved) {
    warn_record_not_persisted(file_name, saved.error().message);
    return false;
  }
  return true;
}

}  // namespace

std::mutex& map_files_lock() {
  static std::mutex mu;
  return mu;
}

std::optional<HostMap> parse_int_map(std::string_view text) {
  JsonParseRules rules;
  rules.map_paths = {""};  // the top-level object is a map: a repeated host keeps its later value
  auto parsed = parse_json(text, rules);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  HostMap out;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      out.insert_or_assign(key, static_cast<std::int64_t>(v));
    } else if (value.is_number_integer()) {
      out.insert_or_assign(key, value.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

HostMap load_int_map(std::string_view file_name) {
  auto text = read_record_if_own_or_aside(data_dir() / file_name);
  if (!text) return {};
  return parse_int_map(*text).value_or(HostMap{});
}

std::string serialize_int_map(const HostMap& map) {
  Json object = Json::object();
  for (const auto& [host, seconds] : map) object[host] = seconds;
  return dump_json(object);
}

std::expected<void, IoError> save_int_map(std::string_view file_name, const HostMap& map) {
  const std::filesystem::path folder = data_dir();
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  const auto readable = [](std::string_view text) { return parse_int_map(text).has_value(); };
  return write_file_atomic(folder / file_name, serialize_int_map(map), readable);
}

void forget_lockbox_wall(std::string_view host) {
  locked_rewrite(kLockboxWallsFile, [&](HostMap& map) { map.erase(std::string(host)); });
}

void prune_previous_secrets(std::int64_t now, const Keychain& keychain) {
  std::vector<std::string> expired;
  const bool saved = locked_rewrite(kLockboxPrevFile, [&](HostMap& map) {
    for (auto it = map.begin(); it != map.end();) {
      // Overflowing arithmetic counts as old enough; a time in the future is never old.
      std::int64_t age = 0;
      const bool overflow = __builtin_sub_overflow(now, it->second, &age);
      if ((overflow && now > it->second) || (!overflow && age >= kPreviousSecretMaxAgeSeconds)) {
        expired.push_back(it->first);
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  });
  // The kept passwords go only once the file no longer lists them, so a failed rewrite retries them later.
  if (!saved) return;
  for (const auto& host : expired) delete_portal_secret(keychain, portal_prev_account(host));
}

void forget_previous_secret(std::string_view host, const Keychain& keychain) {
  delete_portal_secret(keychain, portal_prev_account(host));
  locked_rewrite(kLockboxPrevFile, [&](HostMap& map) { map.erase(std::string(host)); });
}

}  // namespace sorvin
