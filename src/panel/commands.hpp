// The shell's entry to the panel's commands (the table and its rules live in panel/dispatcher.hpp), and the
// add-resume road through the desktop's file dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

// The add road with the file the person picks in the desktop's file dialog (none without one); the failure's
// text, or nothing. Waits for the dialog: never on the event-loop thread.
std::optional<std::string> add_resume_from_dialog(App& app);

void invoke_handler(App& app, std::string_view name, const Json& args, const shell::CommandReply& reply);

}  // namespace sorvin
