/*
 * Converts portal outcomes to names and back through one shared table, and reads text out of JSON
 * values after testing their type.
 */
#include "records/engine_result.hpp"

#include <array>
#include <cstddef>

namespace sorvin {
namespace {

// Indexed by the enum's value, so the order must match SidecarPortalOutcome: wrong_password is 2
// and its name is entry 2. A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 7> kPortalOutcomeNames = {
    "signed_in", "already_signed_in", "wrong_password", "no_account", "locked", "captcha", "unknown"};

}  // namespace

std::string_view portal_outcome_name(SidecarPortalOutcome outcome) {
  return kPortalOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<SidecarPortalOutcome> portal_outcome_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPortalOutcomeNames.size(); ++i) {
    if (kPortalOutcomeNames[i] == name) return static_cast<SidecarPortalOutcome>(i);
  }
  return std::nullopt;
}

std::string EditApplyResult::after_text() const {
  if (after.is_string()) return after.get<std::string>();
  if (after.is_boolean()) return after.get<bool>() ? "true" : "false";
  if (after.is_null()) return {};
  return dump_json(after);
}

std::optional<std::string> RunOutcome::engine_outcome() const {
  if (!engine.is_object()) return std::nullopt;
  auto it = engine.find("outcome");
  if (it == engine.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace sorvin
