// The worker's settings: one `Config` record kept in config.json of the data directory. A missing or broken
// file never stops the worker: it starts with the defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace sorvin {

// The panel window's last position in physical screen pixels.
struct PanelPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PanelPosition&) const = default;
};

// The update version the person put off, and when (kept in UTC).
struct UpdateSnooze {
  std::string version;
  SysTime at{};
  bool operator==(const UpdateSnooze&) const = default;
};

// Members in the order they are written to the file.
struct Config {
  std::string api_base;
  std::optional<std::string> anon_key;  // nullopt: send no publishable key
  bool keep_awake = true;
  std::uint32_t pace_per_hour = 12;
  bool pace_chosen_here = false;
  // Kept exactly as read; whoever sizes something with it clamps it there.
  std::uint64_t max_holds = 2;
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
  std::optional<std::string> lockbox_key_device_id;
  bool onboarding_seen = false;
  std::optional<PanelPosition> panel_position;
  bool google_signin_nudge_seen = false;
  std::optional<UpdateSnooze> update_snoozed;

  bool operator==(const Config&) const = default;
};

// `max_holds` where it sizes something (the engine pool, the pull capacity): clamped to 1..kMaxHoldsLimit,
// so a huge setting can neither start dozens of engines nor overflow arithmetic on it.
inline constexpr std::uint32_t kMaxHoldsLimit = 5;
std::uint32_t clamped_max_holds(std::uint64_t max_holds);

// The environment variable that overrides the built-in publishable key when a default is needed.
inline constexpr const char* kAnonKeyEnv = "SORVIN_ANON_KEY";

std::filesystem::path config_path();  // data_dir() / "config.json"

// Every member at its default; `anon_key` reads SORVIN_ANON_KEY afresh on each call.
Config default_config();

// Reads config.json; never fails. A missing file gives the defaults silently; one it cannot use (unreadable,
// a folder, not UTF-8, not a `Config`) gives the defaults, one warning with why, and is moved aside at once.
Config load_config();

// Writes the whole `Config` to config.json (pretty, two-space indent, atomically); failures are logged.
void save_config(const Config& config);

// The pieces of the two above, for callers and tests that hold the text.
std::expected<Config, JsonError> parse_config(std::string_view text);
Json config_to_json(const Config& config);

}  // namespace sorvin
