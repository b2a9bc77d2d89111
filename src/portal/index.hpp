// The job-site index `portals.json`: one row per job-site host with a saved password (the user name, who
// saved it, how the last sign-in went). Never holds a password. This is the reader; a file that is missing
// or breaks any rule reads as an empty list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin {

enum class PortalStatus { Never, Ok, Failed, SigningIn };
enum class PortalFailReason { WrongPassword, NoAccount, Locked, Captcha, Unknown };
enum class PortalSource { Panel, Phone, Web };

std::string_view portal_status_word(PortalStatus status);
std::string_view portal_fail_reason_word(PortalFailReason reason);
std::string_view portal_source_word(PortalSource source);
std::optional<PortalStatus> parse_portal_status(std::string_view word);
std::optional<PortalFailReason> parse_portal_fail_reason(std::string_view word);
std::optional<PortalSource> parse_portal_source(std::string_view word);

struct PortalRow {
  std::string host;
  std::string username;
  PortalStatus status = PortalStatus::Never;
  std::optional<PortalFailReason> reason;
  PortalSource source = PortalSource::Panel;
  std::string updated_at;  // RFC 3339, whole seconds, "Z"

  friend bool operator==(const PortalRow&, const PortalRow&) = default;
};

// The rows of a `portals.json` text; any failure gives an empty list.
std::vector<PortalRow> parse_portal_index(std::string_view text);
// `portals.json` in the data directory; never fails, never logs.
std::vector<PortalRow> load_portal_index();
std::filesystem::path portal_index_path();

}  // namespace sorvin
