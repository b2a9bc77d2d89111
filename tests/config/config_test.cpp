/*
 * Drives saving and loading of the worker's settings through real files in a temporary data
 * folder. Tests put bytes at the config path, load them, and compare the result with a Config
 * value, the saved bytes and the number of captured warnings. Unusable files follow one path:
 * defaults are returned, one warning is logged and the file is renamed, so a later load finds
 * nothing there. The write tests block the temporary file or the folder itself to show that a
 * failed save warns and does not throw.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedEnv;

constexpr std::string_view kTarget = "sorvin_worker_lib::config";

// Makes the parent folders first, because a fresh temporary data folder may not hold them yet.
// Binary mode keeps the bytes exact, and the stream closes on return, so a load that follows sees
// the whole text.
void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A failed read becomes a marker text, so the comparison in the test fails with a readable message
// instead of dereferencing an empty result.
std::string file_bytes(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<unreadable>");
}

// The base class sets up the temporary data folder before these members are built, so
// config_path() already points into it when a test body starts. The log capture lives as long as
// the test, so its counts add up over several loads and saves unless the test clears it.
class ConfigTest : public test::DataDirTest {
 protected:
  // The built-in key is the default only while the variable is unset.
  ScopedEnv anon_{kAnonKeyEnv, std::nullopt};
  LogCapture logs_;

  // Counts warnings from the config target alone; lines at other levels or from other targets do
  // not change the result.
  int config_warnings() const { return static_cast<int>(logs_.records_at(log::Level::Warn, kTarget).size()); }
};

TEST_F(ConfigTest, DefaultsAreWrittenWithAllThirteenKeysInOrder) {
  save_config(default_config());
  // The doubled braces are fmt escapes and print as single ones. The expected text ends at the
  // closing brace with no newline, and the comparison is byte for byte, so a change in key order,
  // indent or ending fails here.
  const std::string golden = fmt::format(
      "{{\n"
      "  \"api_base\": \"{}\",\n"
      "  \"anon_key\": \"{}\",\n"
      "  \"keep_awake\": true,\n"
      "  \"pace_per_hour\": 12,\n"
      "  \"pace_chosen_here\": false,\n"
      "  \"max_holds\": 2,\n"
      "  \"device_id\": null,\n"
      "  \"account_id\": null,\n"
      "  \"lockbox_key_device_id\": null,\n"
      "  \"onboarding_seen\": false,\n"
      "  \"panel_position\": null,\n"
      "  \"google_signin_nudge_seen\": false,\n"
      "  \"update_snoozed\": null\n"
      "}}",
      SORVIN_DEFAULT_API_BASE, SORVIN_BUILTIN_ANON_KEY);
  EXPECT_EQ(file_bytes(config_path()), golden);
  EXPECT_EQ(config_warnings(), 0);
}

TEST(MaxHoldsClamp, EverySettingSizesBetweenOneAndTheLimit) {
  // Zero is raised to 1 and anything above 5 is lowered to 5: 6 gives 5, and so does the largest
  // 64-bit value, which a narrowing cast before the clamp would have mangled.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 1}, {3, 3}, {5, 5}, {6, 5}, {std::numeric_limits<std::uint64_t>::max(), 5}};
  for (auto [setting, clamped] : cases) EXPECT_EQ(clamped_max_holds(setting), clamped) << setting;
}

TEST_F(ConfigTest, EveryMemberSetIsWrittenPrettyAndReadsBack) {
  Config c = default_config();
  c.api_base = "https://backend.example/";
  c.anon_key = std::nullopt;
  c.keep_awake = false;
  // This is the largest 32-bit unsigned value, so writing it through a signed type would show up
  // as -1 in the file.
  c.pace_per_hour = 4'294'967'295u;
  c.pace_chosen_here = true;
  c.max_holds = 18'446'744'073'709'551'615u;  // kept as read, however large
  c.device_id = "dev-1";
  c.account_id = "acc \"quoted\"";
  c.lockbox_key_device_id = "dev-1";
  c.onboarding_seen = true;
  c.panel_position = PanelPosition{-8, 120};
  c.google_signin_nudge_seen = true;
  // The saved time is in UTC with three fraction digits: 10:20:30.5 at +02:00 is written as
  // 08:20:30.500Z. Loading must give the same instant for the equality check at the end to hold.
  c.update_snoozed = UpdateSnooze{"0.2.0", *parse_rfc3339("2026-03-01T10:20:30.5+02:00")};
  save_config(c);

  EXPECT_EQ(file_bytes(config_path()),
            "{\n"
            "  \"api_base\": \"https://backend.example/\",\n"
            "  \"anon_key\": null,\n"
            "  \"keep_awake\": false,\n"
            "  \"pace_per_hour\": 4294967295,\n"
            "  \"pace_chosen_here\": true,\n"
            "  \"max_holds\": 18446744073709551615,\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"account_id\": \"acc \\\"quoted\\\"\",\n"
            "  \"lockbox_key_device_id\": \"dev-1\",\n"
            "  \"onboarding_seen\": true,\n"
            "  \"panel_position\": [\n"
            "    -8,\n"
            "    120\n"
            "  ],\n"
            "  \"google_signin_nudge_seen\": true,\n"
            "  \"update_snoozed\": [\n"
            "    \"0.2.0\",\n"
            "    \"2026-03-01T08:20:30.500Z\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_config(), c);
  EXPECT_EQ(config_warnings(), 0);
}

TEST_F(ConfigTest, AbsentKeysTakeTheirDefaults) {
  put_file(config_path(), "{}");
  EXPECT_EQ(load_config(), default_config());

  // One key in the file changes one member; the rest must still equal the defaults, which the
  // whole-struct comparison checks.
  put_file(config_path(), R"({"pace_per_hour": 6})");
  Config expected = default_config();
  expected.pace_per_hour = 6;
  const Config got = load_config();
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got.keep_awake);
  EXPECT_EQ(config_warnings(), 0);
}

// The order of precedence is the file's own value, then the environment variable, then the
// built-in key. An explicit null in the file counts as a value and gives no key, whereas a missing
// key lets the later sources decide.
TEST_F(ConfigTest, PublishableKeyNullAbsentAndFromTheEnvironment) {
  put_file(config_path(), R"({"anon_key": null})");
  EXPECT_EQ(load_config().anon_key, std::nullopt);

  put_file(config_path(), R"({"anon_key": "from-file"})");
  EXPECT_EQ(load_config().anon_key, "from-file");

  put_file(config_path(), "{}");
  EXPECT_EQ(load_config().anon_key, SORVIN_BUILTIN_ANON_KEY);
  {
    ScopedEnv empty(kAnonKeyEnv, "");
    EXPECT_EQ(load_config().anon_key, "");
    EXPECT_EQ(default_config().anon_key, "");
  }
  {
    ScopedEnv set(kAnonKeyEnv, "env-key");
    EXPECT_EQ(load_config().anon_key, "env-key");
    // The file's own value wins over the variable.
    put_file(config_path(), R"({"anon_key": "from-file"})");
    EXPECT_EQ(load_config().anon_key, "from-file");
  }
  {
    // The byte FF never occurs in UTF-8, so this variable can't be used as text and the built-in
    // key is taken instead.
    ScopedEnv not_text(kAnonKeyEnv, std::string("bad\xff"));
    EXPECT_EQ(default_config().anon_key, SORVIN_BUILTIN_ANON_KEY);
  }
}

TEST_F(ConfigTest, ExtraKeysAreIgnoredAndDroppedAtTheNextSave) {
  // The unknown values include nested arrays, an object and a fraction, so the parser has to step
  // over any JSON shape without a warning. Config has no place for them, which is why the next
  // save loses them.
  put_file(config_path(), R"({"pace_per_hour": 6, "future_key": {"a": [1, 2, {"b": null}]}, "x": 1.5})");
  Config c = load_config();
  EXPECT_EQ(c.pace_per_hour, 6u);
  EXPECT_EQ(config_warnings(), 0);
  save_config(c);
  const std::string saved = file_bytes(config_path());
  EXPECT_EQ(saved.find("future_key"), std::string::npos);
  EXPECT_EQ(load_config(), c);
}

// One row of the table below; the name becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores.
struct BadFile {
  const char* name;
  std::string text;
};

class ConfigRejects : public ConfigTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ConfigRejects, FallBackToDefaultsWithOneWarning) {
  put_file(config_path(), GetParam().text);
  EXPECT_EQ(load_config(), default_config());
  // The count is asserted before the message is looked at, because a second warning would also
  // satisfy the text search.
  ASSERT_EQ(config_warnings(), 1);
  EXPECT_TRUE(logs_.contains("config unreadable, falling back to defaults: "));
  // Kept aside at once, so it is said once and never saved over.
  EXPECT_FALSE(fs::exists(config_path()));
  // The bad file has been moved away, so this load sees a missing file, which gives defaults
  // without a word and leaves the count at 1.
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(config_warnings(), 1);
}

// Each text breaks one rule: JSON syntax, repeated keys, the type of a member or its range. The
// range rows sit one step outside: 4294967296 is one above the 32-bit unsigned maximum, and
// 2147483648 and -2147483649 lie just beyond the signed 32-bit limits. A whole number written as
// 12.0 is refused too, and a repeated key is refused even when the key is unknown. One bad member
// rejects the whole file, so a row must not contain a second mistake that could hide the first.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRejects,
    ::testing::Values(BadFile{"empty", ""}, BadFile{"blank", "  \n"},
                      BadFile{"truncated", R"({"keep_awake": tr)"},
                      BadFile{"unclosed", R"({"pace_per_hour": 6)"}, BadFile{"top_level_array", "[]"},
                      BadFile{"top_level_string", R"("x")"}, BadFile{"trailing_text", R"({} x)"},
                      BadFile{"two_documents", "{}{}"},
                      BadFile{"duplicate_key", R"({"pace_per_hour": 6, "pace_per_hour": 7})"},
                      BadFile{"duplicate_unknown_key", R"({"x": 1, "x": 2})"},
                      BadFile{"negative_pace", R"({"pace_per_hour": -1})"},
                      BadFile{"pace_over_u32", R"({"pace_per_hour": 4294967296})"},
                      BadFile{"pace_fraction", R"({"pace_per_hour": 12.0})"},
                      BadFile{"pace_as_string", R"({"pace_per_hour": "12"})"},
                      BadFile{"max_holds_fraction", R"({"max_holds": 2.5})"},
                      BadFile{"max_holds_negative", R"({"max_holds": -2})"},
                      BadFile{"max_holds_over_u64", R"({"max_holds": 18446744073709551616})"},
                      BadFile{"huge_exponent", R"({"max_holds": 1e400})"},
                      BadFile{"null_keep_awake", R"({"keep_awake": null})"},
                      BadFile{"keep_awake_number", R"({"keep_awake": 1})"},
                      BadFile{"null_api_base", R"({"api_base": null})"},
                      BadFile{"api_base_number", R"({"api_base": 5})"},
                      BadFile{"device_id_number", R"({"device_id": 5})"},
                      BadFile{"anon_key_bool", R"({"anon_key": false})"},
                      BadFile{"position_three", R"({"panel_position": [1, 2, 3]})"},
                      BadFile{"position_one", R"({"panel_position": [1]})"},
                      BadFile{"position_over_i32", R"({"panel_position": [2147483648, 0]})"},
                      BadFile{"position_under_i32", R"({"panel_position": [0, -2147483649]})"},
                      BadFile{"position_strings", R"({"panel_position": ["1", 2]})"},
                      BadFile{"position_object", R"({"panel_position": {"x": 1, "y": 2}})"},
                      BadFile{"snooze_not_time", R"({"update_snoozed": ["0.2.0", "tomorrow"]})"},
                      BadFile{"snooze_no_offset", R"({"update_snoozed": ["0.2.0", "2026-03-01T10:20:30"]})"},
                      BadFile{"snooze_one", R"({"update_snoozed": ["0.2.0"]})"},
                      BadFile{"snooze_number_version", R"({"update_snoozed": [2, "2026-03-01T10:20:30Z"]})"},
                      BadFile{"bad_escape", R"({"device_id": "\uZZZZ"})"},
                      BadFile{"lone_surrogate_escape", R"({"device_id": "\ud800"})"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// A first start has no file, so this must not warn. Loading must not create the file either; only
// a save does.
TEST_F(ConfigTest, AMissingFileGivesDefaultsSilently) {
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(config_warnings(), 0);
  EXPECT_FALSE(fs::exists(config_path()));
}

// A file the worker cannot use is said once, with why, and its bytes are kept aside before the defaults are
// saved over it: the next start runs on defaults knowingly, and the person can find the old settings.
TEST_F(ConfigTest, AnUnusableFileIsSaidOnceWithItsReasonAndKeptAside) {
  // The setup is a function because it has to run inside the loop, after the data folder has been
  // emptied for that case.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
    std::string kept;  // the bytes the moved-aside copy holds; empty for a folder
  };
  // C3 opens a two-byte sequence but a quote follows it, so the JSON structure looks complete
  // while the text is not valid UTF-8.
  const std::string not_utf8 = "{\"device_id\": \"caf\xc3\"}";
  // The brackets balance and only the depth is wrong: 200 arrays inside one object.
  const std::string deep = "{\"panel_position\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::vector<Case> cases = {
      {"not UTF-8", [&] { put_file(config_path(), not_utf8); }, "not UTF-8 text", not_utf8},
      {"a folder", [] { fs::create_directories(config_path() / "inside"); }, "Is a directory", ""},
      {"truncated", [] { put_file(config_path(), R"({"device_id": "dev-1", "acc)"); }, "",
       R"({"device_id": "dev-1", "acc)"},
      {"too deep", [&] { put_file(config_path(), deep); }, "nesting deeper than", deep},
  };
  for (const Case& c : cases) {
    // Without this, copies moved aside by earlier cases would be counted again below, and old log
    // lines could satisfy the message checks.
    fs::remove_all(temp_.data_dir());
    logs_.clear();
    c.make();
    EXPECT_EQ(load_config(), default_config()) << c.name;
    EXPECT_EQ(config_warnings(), 1) << c.name;
    EXPECT_TRUE(logs_.contains("config unreadable, falling back to defaults: ")) << c.name;
    EXPECT_TRUE(logs_.contains(c.reason)) << c.name;
    EXPECT_TRUE(logs_.contains("moved it aside to ")) << c.name;
    // Saving a value that differs from the defaults and reading it back proves that the path is
    // usable again, also where a folder had stood on it.
    Config saved = default_config();
    saved.keep_awake = false;
    save_config(saved);
    EXPECT_EQ(load_config(), saved) << c.name;
    EXPECT_EQ(config_warnings(), 1) << c.name << ": said once";
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(temp_.data_dir())) {
      if (!entry.path().filename().string().starts_with("config.json.bad-")) continue;
      ++aside;
      if (c.kept.empty()) {
        // The folder is moved whole, so its child must still be inside under the new name.
        EXPECT_TRUE(fs::is_directory(entry.path() / "inside")) << c.name;
      } else {
        EXPECT_EQ(file_bytes(entry.path()), c.kept) << c.name;
      }
    }
    // The load after the save must not move the good file aside, so one copy is the right count.
    EXPECT_EQ(aside, 1) << c.name;
  }
}

TEST_F(ConfigTest, BrokenFileIsMovedAsideNotOverwritten) {
  put_file(config_path(), R"({"device_id": "dev-1",)");
  Config c = load_config();
  EXPECT_EQ(c, default_config());
  // The changed member makes the saved file differ from the defaults, so the load below can't pass
  // by falling back to them.
  c.keep_awake = false;
  save_config(c);
  EXPECT_EQ(load_config(), c);

  int aside = 0;
  for (const auto& entry : fs::directory_iterator(config_path().parent_path())) {
    if (entry.path().filename().string().starts_with("config.json.bad-")) {
      ++aside;
      EXPECT_EQ(file_bytes(entry.path()), R"({"device_id": "dev-1",)");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ConfigTest, FailedWriteWarnsAndLeavesThePreviousFileWhole) {
  Config first = default_config();
  first.device_id = "dev-1";
  save_config(first);
  const std::string before = file_bytes(config_path());

  // The temporary file's name is taken by a folder, so the new bytes cannot be written.
  fs::path tmp = config_path();
  // This must match the temporary name that save_config uses: the config path, a dot, the process
  // id and .tmp. For process 4321 it is config.json.4321.tmp.
  tmp += fmt::format(".{}.tmp", static_cast<long>(::getpid()));
  fs::create_directories(tmp);
  Config second = first;
  second.device_id = "dev-2";
  save_config(second);

  // The new bytes go to the temporary name first, so a failure there never touches the previous
  // file.
  EXPECT_EQ(file_bytes(config_path()), before);
  EXPECT_EQ(config_warnings(), 1);
  EXPECT_TRUE(logs_.contains("could not write config: "));
  EXPECT_EQ(load_config(), first);
}

TEST_F(ConfigTest, DataDirectoryUnderARegularFileWarnsWithoutThrowing) {
  // XDG_DATA_HOME itself is a plain file, so neither the folder nor the file can be made.
  const fs::path data_home = temp_.path() / "data";
  // The folder made for the test has to go first, since a file can't be created where a directory
  // stands.
  fs::remove_all(data_home);
  put_file(data_home, "not a folder");
  save_config(default_config());
  // The count is taken before the load, so it belongs to the save alone.
  EXPECT_EQ(config_warnings(), 1);
  EXPECT_EQ(load_config(), default_config());
}

}  // namespace
}  // namespace sorvin
