// What the person does from the needs-you tab with a pick only they can settle: answer its question, skip
// it, take it over in a browser window here, and the raw list. Each goes through the user session (one new
// session and one more call after a 401); after a success the rows are fetched again and the panel pushed.
// A failure changes nothing and replies the bare error code.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace sorvin {

class App;

// The answer's limit, in bytes of UTF-8 after trimming.
inline constexpr std::size_t kMaxAnswerBytes = 2000;

// The answer trimmed of Unicode white space, when it holds 1 to kMaxAnswerBytes bytes.
std::optional<std::string_view> trimmed_answer(std::string_view value);

// Each blocks on the backend (and hand_off_pick on the engine): run them as tasks.
shell::CommandResult answer_parked_question(App& app, std::string_view pick_id, std::string_view value,
                                            const std::optional<std::string>& question_id,
                                            std::stop_token stop = {});
shell::CommandResult skip_pick(App& app, std::string_view pick_id, std::stop_token stop = {});
// A pick whose window the engine reports focused is already handed off here: replied as such, the backend is
// not asked. Otherwise the backend is, then the pull loop is woken and an engine warmed for the pick.
shell::CommandResult hand_off_pick(App& app, std::string_view pick_id, std::stop_token stop = {});
shell::CommandResult needs_you_list(App& app);

}  // namespace sorvin
