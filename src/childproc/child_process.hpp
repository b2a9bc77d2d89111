// Child processes that end with the worker: each child leads its own process group (killing the group ends
// everything it started that stayed in it), receives SIGKILL when the worker dies, and inherits no descriptor
// but its three standard streams. This is the Linux stand-in for a kill-on-close job object, with two gaps a
// job object does not have: the death signal reaches the child alone, never its own children, so those end
// only when the worker kills the group (which every exit road that runs code does, not a SIGKILL of the
// worker); and a process that leaves the group (setsid, setpgid) is beyond any group kill.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace sorvin::childproc {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One change to a child's environment, applied in order to a copy of the base environment.
struct EnvEdit {
  enum class Op { Set, Unset };
  Op op = Op::Set;
  std::string name;
  std::string value;

  static EnvEdit set(std::string name, std::string value) {
    return {Op::Set, std::move(name), std::move(value)};
  }
  static EnvEdit unset(std::string name) { return {Op::Unset, std::move(name), {}}; }
  friend bool operator==(const EnvEdit&, const EnvEdit&) = default;
};

// "NAME=value" entries, in order.
using Environment = std::vector<std::string>;

// A copy of the worker's environment.
Environment current_environment();
// The value of `name` in `env`, if present.
std::optional<std::string> env_value(const Environment& env, std::string_view name);
Environment apply_env_edits(Environment env, const std::vector<EnvEdit>& edits);

enum class Stdio { Inherit, Null, Pipe };

struct SpawnSpec {
  std::string program;            // an absolute path (anything else is refused: nothing is looked up on PATH)
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::vector<EnvEdit> env_edits;
  std::optional<Environment> base_env;  // none: the worker's own environment
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  bool die_with_worker = true;  // SIGKILL when the worker dies
  // The most virtual memory the child may map, in bytes (soft and hard limit, so it cannot raise it); past it
  // its allocations fail instead of drawing the system's out-of-memory killer. None: the worker's own limit.
  std::optional<std::uint64_t> address_space_limit;
};

struct SpawnError {
  int os_error = 0;     // errno of the failed step (ENOENT for a missing program)
  std::string message;  // the system's text for it
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when signaled
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class WriteFailure { TimedOut, Failed };
struct WriteError {
  WriteFailure kind = WriteFailure::Failed;
  int os_error = 0;
  std::string message;
};

// A started child. Dropping it kills its whole process group and reaps it. The process is reaped only
// when it is dropped or `reap` is called, so its pid (and group id) cannot be reused while this exists.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // The parent's ends of the piped streams (invalid when that stream is not a pipe or was taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // A descriptor that becomes readable once the child has ended (a copy of its pidfd); invalid where the
  // kernel has no pidfds.
  UniqueFd exit_watch() const;

  // The exit status when the child has ended, without reaping it; nothing while it runs. When the status
  // cannot be read, the child counts as ended with code -1.
  std::optional<ExitStatus> try_wait();
  // Waits for the child to end until `deadline` on `clock`.
  std::optional<ExitStatus> wait_until(Clock& clock, SteadyTime deadline);
  // SIGKILL to the child's whole process group (nothing once it was reaped).
  void kill_group();
  // Waits for the child to end (no deadline) and reaps it.
  ExitStatus reap();

 private:
  friend struct ChildProcessFactory;
  void release_all();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts a child from the one long-lived launcher thread (a child's death signal follows the thread that
// forked it). Fails synchronously when the program cannot be executed. The parent's end of a stdin pipe is
// non-blocking (see `write_all_until`).
std::expected<ChildProcess, SpawnError> spawn_child(const SpawnSpec& spec);

// Writes every byte of `bytes` to a non-blocking pipe before `deadline`. A closed pipe fails with EPIPE.
std::expected<void, WriteError> write_all_until(int fd, std::string_view bytes, Clock& clock,
                                                SteadyTime deadline);

// Called once at start-up: a write to a child that has gone must fail with EPIPE, not end the worker.
void ignore_sigpipe();

}  // namespace sorvin::childproc
