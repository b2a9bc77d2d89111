// The panel's notice commands: the list as the bell's popover shows it, marking one or all read, dismissing
// one, and sending the crash report behind an engine-crash notice.
//
// Locks: every read and change of the list happens under the state lock, with persist_notices inside it so
// the file matches the list; the push and the report request run after it is released.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace sorvin {

class App;

inline constexpr std::string_view kNotFound = "E_NOT_FOUND";

// The notices not dismissed, needs-you ones first, newest first within each severity.
Json notices_list(App& app);
// `id` is a lower-case UUID text (the dispatcher checked it).
std::expected<void, std::string> notices_mark_read(App& app, std::string_view id, bool read);
void notices_mark_all_read(App& app);
std::expected<void, std::string> notices_dismiss(App& app, std::string_view id);
std::expected<void, std::string> notices_send_report(App& app, std::string_view id);

}  // namespace sorvin
