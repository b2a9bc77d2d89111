/*
 * Turns config.json into a `Config` and back, and supplies a usable `Config` when the file is
 * absent or cannot be used. Loading runs in stages: read the file, check that it is UTF-8, parse
 * the JSON, then check each member's kind; a failure at any stage other than a missing file moves
 * the file aside and yields the defaults. Saving goes the other way through config_to_json, whose
 * output parse_config must accept, so a member added to one belongs in the other. No state is kept
 * between calls.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "config/data_dir.hpp"
#include "config/log_target.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

// Both paths return a value; a `Config` without a key comes from a file whose `anon_key` is null.
std::optional<std::string> default_anon_key() {
  // Read afresh each time: an empty value is a deliberate "empty key", text that is not UTF-8 counts as
  // unset.
  if (const char* env = std::getenv(kAnonKeyEnv); env != nullptr && is_valid_utf8(env))
    return std::string(env);
  return std::string(SORVIN_BUILTIN_ANON_KEY);
}

// Unsigned values are compared as unsigned, since reading them as signed could wrap:
// 18446744073709551615 would turn into -1 and pass. A number written as 3.0 is a float and is
// refused.
bool fits_i32(const Json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const auto n = v.get<std::int64_t>();
  return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
}

// Null means no position and is no error, as config_to_json writes it that way. [10, -20] gives x
// = 10, y = -20.
std::optional<PanelPosition> read_panel_position(const Json& v, Fields& f) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array() || v.size() != 2 || !fits_i32(v[0]) || !fits_i32(v[1])) {
    f.fail("panel_position", "is not an array of two signed 32-bit integers");
    return std::nullopt;
  }
  return PanelPosition{v[0].get<std::int32_t>(), v[1].get<std::int32_t>()};
}

std::optional<UpdateSnooze> read_update_snoozed(const Json& v, Fields& f) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) {
    f.fail("update_snoozed", "is not an array of a version and a time");
    return std::nullopt;
  }
  // get_ref needs the string check above: on another kind of value it throws instead of failing
  // through `f`.
  auto at = parse_rfc3339(v[1].get_ref<const std::string&>());
  if (!at) {
    f.fail("update_snoozed", "does not hold an RFC 3339 time");
    return std::nullopt;
  }
  return UpdateSnooze{v[0].get<std::string>(), *at};
}

}  // namespace

std::filesystem::path config_path() {
  return data_dir() / "config.json";
}

// Clamps while still 64 bits wide: 4294967296 gives 5, where narrowing first would give 0 and then
// 1. Zero gives 1.
std::uint32_t clamped_max_holds(std::uint64_t max_holds) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(max_holds, 1, kMaxHoldsLimit));
}

Config default_config() {
  Config c;
  c.api_base = SORVIN_DEFAULT_API_BASE;
  c.anon_key = default_anon_key();
  return c;
}

std::expected<Config, JsonError> parse_config(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());

  Fields f(*doc, "config");
  Config c;
  // A present member must have its kind; an absent one takes its default.
  c.api_base = f.has("api_base") ? f.str("api_base") : std::string(SORVIN_DEFAULT_API_BASE);
  // Absent and null differ here: absent takes the default key, while null stays "no key". Treating
  // them alike would bring the default key back after a save and reload.
  if (const Json* v = f.opt_any("anon_key"); v == nullptr) {
    c.anon_key = default_anon_key();
  } else {
    c.anon_key = f.opt_str("anon_key");
  }
  if (f.has("keep_awake")) c.keep_awake = f.boolean("keep_awake");
  if (f.has("pace_per_hour")) {
    const std::uint64_t pace = f.u64("pace_per_hour");
    // Compared before the cast, which would turn 4294967297 into 1. The cast still runs after a
    // failure, but finish() below then discards the whole record.
    if (pace > std::numeric_limits<std::uint32_t>::max()) f.fail("pace_per_hour", "is out of range");
    c.pace_per_hour = static_cast<std::uint32_t>(pace);
  }
  if (f.has("pace_chosen_here")) c.pace_chosen_here = f.boolean("pace_chosen_here");
  if (f.has("max_holds")) c.max_holds = f.u64("max_holds");
  c.device_id = f.opt_str("device_id");
  c.account_id = f.opt_str("account_id");
  c.lockbox_key_device_id = f.opt_str("lockbox_key_device_id");
  if (f.has("onboarding_seen")) c.onboarding_seen = f.boolean("onboarding_seen");
  if (const Json* v = f.opt_any("panel_position")) c.panel_position = read_panel_position(*v, f);
  if (f.has("google_signin_nudge_seen")) c.google_signin_nudge_seen = f.boolean("google_signin_nudge_seen");
  if (const Json* v = f.opt_any("update_snoozed")) c.update_snoozed = read_update_snoozed(*v, f);

  // One bad member rejects the whole text; callers never get a half-read `Config`.
  if (auto done = f.finish(); !done) return std::unexpected(done.error());
  return c;
}

// Empty optionals are written as null rather than left out, which `anon_key` depends on to survive
// a reload.
Json config_to_json(const Config& c) {
  Json j = Json::object();
  j["api_base"] = c.api_base;
  j["anon_key"] = c.anon_key ? Json(*c.anon_key) : Json(nullptr);
  j["keep_awake"] = c.keep_awake;
  j["pace_per_hour"] = c.pace_per_hour;
  j["pace_chosen_here"] = c.pace_chosen_here;
  j["max_holds"] = c.max_holds;
  j["device_id"] = c.device_id ? Json(*c.device_id) : Json(nullptr);
  j["account_id"] = c.account_id ? Json(*c.account_id) : Json(nullptr);
  j["lockbox_key_device_id"] = c.lockbox_key_device_id ? Json(*c.lockbox_key_device_id) : Json(nullptr);
  j["onboarding_seen"] = c.onboarding_seen;
  j["panel_position"] =
      c.panel_position ? Json::array({c.panel_position->x, c.panel_position->y}) : Json(nullptr);
  j["google_signin_nudge_seen"] = c.google_signin_nudge_seen;
  j["update_snoozed"] =
      c.update_snoozed
          ? Json::array({c.update_snoozed->version, format_rfc3339(c.update_snoozed->at, UtcSuffix::Z)})
          : Json(nullptr);
  return j;
}

Config load_config() {
  auto text = read_file_if_own(config_path());
  // None yet (or no data folder at all): the defaults, quietly.
  if (!text && (text.error().code == ENOENT || text.error().code == ENOTDIR)) return default_config();
  std::string why;
  if (!text) {
    why = text.error().message;
  } else if (!is_valid_utf8(*text)) {
    why = "not UTF-8 text";
  } else if (auto config = parse_config(*text); !config) {
    why = config.error().message;
  } else {
    return std::move(*config);
  }
  // Said once: the file is moved aside at once, so the defaults saved later never overwrite it and the next
  // start does not find it again.
  auto moved = rename_aside(config_path());
  log::warn(kConfigLogTarget, "config unreadable, falling back to defaults: {}; {}", why,
            moved ? "moved it aside to " + moved->string() : moved.error().message);
  return default_config();
}

void save_config(const Config& config) {
  (void)make_private_folder(data_dir());  // the write below reports a folder that cannot be made
  // The same two tests load_config applies to a file's text, so the two must change together.
  const auto readable = [](std::string_view text) {
    return is_valid_utf8(text) && parse_config(text).has_value();
  };
  if (auto written = write_json_file(config_path(), config_to_json(config), 2, readable); !written) {
    log::warn(kConfigLogTarget, "could not write config: {}", written.error().message);
  }
}

}  // namespace sorvin
