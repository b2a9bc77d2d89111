// The onboarding screen's checklist: four looks at this computer (paired, where the device key is kept,
// Google Chrome, the application engine), each with its status, a one-line explanation and, where the person
// can fix something, a link. It only looks: nothing is changed, written or pushed, and nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sidecar/engine_paths.hpp"

namespace sorvin {

class App;

enum class ChecklistStatus : std::uint8_t { ok, warn, fail, checking };
std::string_view checklist_status_name(ChecklistStatus status);

struct ChecklistItem {
  std::string label;
  ChecklistStatus status = ChecklistStatus::ok;
  std::string detail;
  std::optional<std::string> action_label;
  std::optional<std::string> action_url;
};

// What the checks found.
struct ChecklistFacts {
  bool paired = false;
  ChromePresence chrome;
  bool engine_installed = false;
  // Whether the keyring asked the person (for a new keyring's password, or to unlock) when the worker wrote.
  bool keyring_asked = false;
  // Why the engine's browser folder is not used, in the person's words; none when it is theirs.
  std::optional<std::string> browsers_folder_refused;
};

// The four items for these facts, in their fixed order.
std::vector<ChecklistItem> build_checklist(const ChecklistFacts& facts);
Json checklist_json(const std::vector<ChecklistItem>& items);

// Whether <engine_dir>/ENGINE_COMMIT is a regular file (not a folder, not a symbolic link).
bool engine_commit_present(const std::filesystem::path& engine_dir);

// The command: the paired flag under the state lock, then the disk checks with `where` after releasing it.
Json get_onboarding_checklist(App& app, const EngineLocations& where);

}  // namespace sorvin
