// The two host map files of the data directory: job-site host -> Unix seconds.
//   lockbox_walls.json: hosts whose sign-in wall stopped a run while waiting for a password, with the park
//   time. lockbox_prev.json:  hosts whose previous password is kept under "<host>#prev", with the time it was
//   kept.
// Every writer of either file (here, the park, the lockbox) holds `map_files_lock()` from before it loads the
// file until the new file has replaced the old one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "keychain/keychain.hpp"

namespace sorvin {

inline constexpr std::string_view kLockboxWallsFile = "lockbox_walls.json";
inline constexpr std::string_view kLockboxPrevFile = "lockbox_prev.json";

// A kept previous password is dropped once it is this old.
inline constexpr std::int64_t kPreviousSecretMaxAgeSeconds = 604'800;

// Host -> Unix seconds, sorted by key bytes.
using HostMap = std::map<std::string, std::int64_t>;

// The one process-wide lock of the map files.
std::mutex& map_files_lock();

// A map file's text: an object of integers, a repeated host keeping its later value; none when refused.
std::optional<HostMap> parse_int_map(std::string_view text);
// Reads <data dir>/<file_name>. A missing or unreadable file is an empty map (nothing logged; one that is not
// the person's own is said and moved aside). Takes no lock.
HostMap load_int_map(std::string_view file_name);

// Writes the map compactly to <data dir>/<file_name> through "<file_name>.<pid>.tmp" and a rename, creating
// the data directory first. The caller holds `map_files_lock()`.
std::expected<void, IoError> save_int_map(std::string_view file_name, const HostMap& map);

// The compact JSON text of a map, keys in order.
std::string serialize_int_map(const HostMap& map);

// Removes a host from lockbox_walls.json (rewriting the file even when it was not there).
void forget_lockbox_wall(std::string_view host);

// Drops every entry of lockbox_prev.json that is seven days old or older at `now` (Unix seconds), then
// deletes the kept passwords of those hosts, unless the file could not be rewritten.
void prune_previous_secrets(std::int64_t now, const Keychain& keychain);

// Deletes the kept password of `host`, then removes the host from lockbox_prev.json.
void forget_previous_secret(std::string_view host, const Keychain& keychain);

}  // namespace sorvin
