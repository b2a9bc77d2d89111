// Runs one of the engine's one-off helper programs (the revision query, the browser installer, text
// extraction, document edits, the sign-in window) to completion: arguments in, both output streams drained
// at once and captured up to a cap, the exit code out. A run that passes its deadline is killed with its
// whole process group; anything the helper left running in its group ends with the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "childproc/child_process.hpp"
#include "common/clock.hpp"

namespace sorvin {

// Most bytes kept of each stream; the rest is read and dropped so the helper never blocks on a full pipe.
inline constexpr std::size_t kMaxHelperOutputBytes = 4u * 1024 * 1024;
// Largest read from a helper's stream at a time.
inline constexpr std::size_t kHelperReadChunk = 4096;

struct HelperScriptRun {
  // The program, its arguments and environment; the runner sets the streams (no standard input).
  childproc::SpawnSpec command;
  // The whole run, counted from the start. None: no limit of this kind.
  std::optional<std::chrono::milliseconds> deadline;
  // Longest time without a byte on either stream. None: no limit of this kind.
  std::optional<std::chrono::milliseconds> silence_limit;
  bool capture_stderr = true;  // false: standard error goes nowhere
  std::size_t max_output_bytes = kMaxHelperOutputBytes;
  // Exit 0 counts as success only when this is then a regular file.
  std::optional<std::filesystem::path> expected_output;
  // Every chunk of standard output as read (at most kHelperReadChunk bytes), before the cap applies.
  std::function<void(std::string_view)> on_stdout;
};

struct HelperScriptOutcome {
  enum class Status { Succeeded, Failed, OutputMissing, TimedOut, StartFailed };
  Status status = Status::StartFailed;
  std::optional<int> exit_code;  // none when it never started, was killed, or died of a signal
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::string start_error;  // StartFailed: the system's text

  bool ok() const { return status == Status::Succeeded; }
};

HelperScriptOutcome run_helper_script(HelperScriptRun run, Clock& clock);

}  // namespace sorvin
