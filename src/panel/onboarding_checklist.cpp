/*
 * Gathers facts about this computer, turns them into checklist items and writes those as JSON.
 * get_onboarding_checklist runs the three steps in that order. Only the gathering touches the app
 * or the disk: build_checklist works from the facts alone, so the same facts give the same items.
 */
#include "panel/onboarding_checklist.hpp"

#include <system_error>

#include "panel/control_commands.hpp"
#include "state/app.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

// The credential store's name as this platform words it (the worker keeps the device key in the desktop's
// Secret Service).
constexpr std::string_view kDeviceKeyDetail =
    "Your desktop's keyring (Secret Service) stores this without asking.";
// When the keyring asked for its password as the key was stored, it can ask again whenever it is locked.
constexpr std::string_view kDeviceKeyAskedDetail =
    "Your desktop's keyring (Secret Service) stores this. It asked you for its password and may ask again "
    "when it is locked.";

// Leaves both action fields empty; an item that offers a link fills them in afterwards.
ChecklistItem item(std::string_view label, ChecklistStatus status, std::string_view detail) {
  return ChecklistItem{std::string(label), status, std::string(detail), std::nullopt, std::nullopt};
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a status added
// without a name. The last return covers a value outside the enum.
std::string_view checklist_status_name(ChecklistStatus status) {
  switch (status) {
    case ChecklistStatus::ok:
      return "ok";
    case ChecklistStatus::warn:
      return "warn";
    case ChecklistStatus::fail:
      return "fail";
    case ChecklistStatus::checking:
      return "checking";
  }
  return "fail";
}

std::vector<ChecklistItem> build_checklist(const ChecklistFacts& facts) {
  std::vector<ChecklistItem> items;
  constexpr std::string_view kPaired = "Paired with your account";
  items.push_back(facts.paired ? item(kPaired, ChecklistStatus::ok, "This computer is paired.")
                               : item(kPaired, ChecklistStatus::fail,
                                      "Not paired yet \u2014 enter the code from your phone."));
  // Whether the keyring asked changes only the explanation, never the status.
  items.push_back(item("Device key is stored", ChecklistStatus::ok,
                       facts.keyring_asked ? kDeviceKeyAskedDetail : kDeviceKeyDetail));

  constexpr std::string_view kChrome = "Google Chrome is installed";
  // Chrome never gives a fail, since applying works without it. A readable profile counts only
  // when Chrome is installed: installed but unreadable gives the "open Chrome" warning, and not
  // installed gives the download link.
  if (facts.chrome.installed && facts.chrome.user_data_readable) {
    items.push_back(
        item(kChrome, ChecklistStatus::ok,
             "Sorvin brings its own browser to fill out forms \u2014 it never opens or changes your "
             "Chrome. On some job sites, having Chrome signed into Google still helps prove you're a "
             "real person."));
  } else if (facts.chrome.installed) {
    items.push_back(
        item(kChrome, ChecklistStatus::warn,
             "Found, but your Chrome profile could not be read yet \u2014 open Chrome at least once."));
  } else {
    ChecklistItem missing = item(
        kChrome, ChecklistStatus::warn,
        "Sorvin works best with Google Chrome. Some job sites check with Google that you are a real person. "
        "Chrome makes that pass. You can still apply without it, but a few sites may say no. Signed into "
        "Google "
        "in Chrome? Even better.");
    missing.action_label = "Get Chrome";
    missing.action_url = std::string(kChromeDownloadUrl);
    items.push_back(std::move(missing));
  }

  constexpr std::string_view kEngine = "Application engine is installed";
  // The missing engine is tested first, so when the browser folder is refused as well, only the
  // reinstall advice shows.
  if (!facts.engine_installed) {
    items.push_back(
        item(kEngine, ChecklistStatus::fail, "Missing from this build \u2014 reinstall Sorvin Worker."));
  } else if (facts.browsers_folder_refused) {
    // The branch condition has established that the optional holds a text, which the dereference
    // needs.
    items.push_back(item(kEngine, ChecklistStatus::fail, *facts.browsers_folder_refused));
  } else {
    items.push_back(item(kEngine, ChecklistStatus::ok, "Installed and ready."));
  }
  return items;
}

Json checklist_json(const std::vector<ChecklistItem>& items) {
  Json out = Json::array();
  for (const ChecklistItem& it : items) {
    Json row = Json::object();
    row["label"] = it.label;
    row["status"] = checklist_status_name(it.status);
    row["detail"] = it.detail;
    // Both action keys are written in each row, as null when the item has no link, so a reader
    // finds the same keys throughout.
    row["action_label"] = optional_text(it.action_label);
    row["action_url"] = optional_text(it.action_url);
    out.push_back(std::move(row));
  }
  return out;
}

bool engine_commit_present(const fs::path& engine_dir) {
  std::error_code ec;
  // symlink_status looks at the entry itself, where status would follow a link to its target. With
  // the error code passed, a missing file or an unreadable folder does not throw; it gives a type
  // other than regular, and so false.
  return fs::symlink_status(engine_dir / "ENGINE_COMMIT", ec).type() == fs::file_type::regular;
}

Json get_onboarding_checklist(App& app, const EngineLocations& where) {
  ChecklistFacts facts;
  // The lock is a temporary that ends with this statement, so the checks below do not hold up
  // other users of the state.
  facts.paired = app.state->lock()->paired();
  facts.keyring_asked = app.keychain.asked_person();
  facts.chrome = where.find_chrome();
  facts.engine_installed = engine_commit_present(where.engine_dir());
  // With no refusal the field stays empty, which build_checklist reads as a usable folder.
  if (auto refused = where.browsers_folder_refusal())
    facts.browsers_folder_refused = std::move(refused->plain);
  return checklist_json(build_checklist(facts));
}

}  // namespace sorvin
