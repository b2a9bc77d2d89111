// The process-level pieces a restart and the start-up need: this program's file and launch arguments,
// starting a program detached from this one, and a thread with a chosen stack size (std::thread cannot set
// one).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin::shell {

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// This program's file, read once at start: after an update has replaced the file, a restart must start the
// new file, not the running (now unlinked) one that /proc/self/exe still names.
std::optional<std::filesystem::path> current_executable();
// The arguments this process was started with, the program's own path first.
std::vector<std::string> current_launch_args();

// Starts `program` with `args` (args[0] included) and this process's environment, with default signal
// handling and an empty signal mask; does not wait for it. The new process's id, or the failure's text.
std::expected<pid_t, std::string> spawn_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

struct ThreadStartError {
  int error_number = 0;
  std::string message;
};

enum class ThreadOutcome {
  Returned,  // the body returned
  Failed,    // the body failed (already reported through the failure boundary)
};

// Runs `body` on a new thread named `name` with a stack of `stack_bytes`, and joins it. An error when the
// thread cannot be created with that stack.
std::expected<ThreadOutcome, ThreadStartError> run_on_thread_with_stack(std::string_view name,
                                                                        std::size_t stack_bytes,
                                                                        const std::function<void()>& body);

}  // namespace sorvin::shell
