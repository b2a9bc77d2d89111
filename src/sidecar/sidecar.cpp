/*
 * Runs one engine process: starts it, writes its standard input and reads its two output streams
 * on separate threads. spawn_sidecar prepares the launch, wraps the child in a Sidecar and returns
 * it once a `ready` event has arrived. The stdout thread turns lines into events on a shared queue
 * and closes that queue at the end, which is how a waiter learns that the engine has gone; the
 * stderr thread keeps a bounded tail of text. Tear-down depends on its order: close stdin, kill,
 * reap, signal the readers, then join them.
 */
#include "sidecar/sidecar.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include "childproc/line_reader.hpp"
#include "common/threads.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"
#include "sidecar/engine_groups.hpp"
#include "sidecar/text.hpp"

namespace sorvin {
namespace fs = std::filesystem;

// Room is made before the line is added, so the tail keeps the newest kMaxLines lines and drops
// the oldest.
void StderrTail::append(std::string line) {
  std::lock_guard lock(mu_);
  while (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

// Returns a copy made under the lock, so the caller can go through it while the stderr thread
// keeps appending.
std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> stderr_tail(const StderrTail& tail) {
  return tail.lines();
}

// Loops until the reader reports its end or the queue refuses an event. Lines that are not
// protocol are logged and skipped, so stray output does not end the session.
void read_events(int fd, int stop_fd, EventQueue& queue, int exit_fd) {
  childproc::LineReader reader(fd, stop_fd, kMaxEngineLineBytes, exit_fd);
  for (;;) {
    auto line = reader.next();
    if (line.kind == childproc::ReadLine::Kind::End) break;
    // The line itself is never logged: it may carry what the engine was given.
    std::optional<Event> event;
    if (line.kind == childproc::ReadLine::Kind::Line) {
      event = parse_event(line.text);
    } else {
      log::warn(kSidecarLogTarget, "sidecar wrote a line longer than {} bytes", kMaxEngineLineBytes);
      event.emplace();
      event->overlong = true;
    }
    if (!event) {
      log::warn(kSidecarLogTarget, "sidecar wrote a non-protocol line");
      continue;
    }
    // The size passed is that of the raw line, which is what the queue's byte cap counts; the text
    // is still intact because only the event was moved.
    if (!queue.push(std::move(*event), line.text.size())) break;
  }
  queue.close();
}

// Unlike the event reader it is given no exit descriptor, so the engine's last words can still be
// read after the process has ended.
void read_stderr(int fd, int stop_fd, StderrTail& tail, bool log_lines) {
  childproc::LineReader reader(fd, stop_fd, kMaxStderrLineBytes);
  for (;;) {
    auto line = reader.next();
    if (line.kind == childproc::ReadLine::Kind::End) break;
    // An over-long line leaves a marker in its place, so the gap can be seen in the tail.
    std::string text = line.kind == childproc::ReadLine::Kind::Line
                           ? to_valid_utf8(line.text)
                           : std::string("[an over-long line was cut]");
    // Logged before the append, which moves the text away.
    if (log_lines) log::info("engine", "{}", text);
    tail.append(std::move(text));
  }
}

// Members are initialised in the order the class declares them, not the order written here;
// `child_` has to be declared before `stdin_`, which is taken out of it.
Sidecar::Sidecar(childproc::ChildProcess child, fs::path profile_dir, std::uint16_t port, bool log_lines)
    : child_(std::move(child)),
      stdin_(child_.take_stdin()),
      stop_fd_(eventfd(0, EFD_CLOEXEC)),
      events_(std::make_shared<EventQueue>()),
      tail_(std::make_shared<StderrTail>()),
      profile_dir_(std::move(profile_dir)),
      port_(port) {
  register_engine_group(child_.pid());
  // The readers own their descriptors; they end with the stream or when the Sidecar is dropped.
  int stop = stop_fd_.get();
  // The engine's own end closes the queue even while a grandchild still holds its output open.
  stdout_reader_ =
      std::thread([fd = child_.take_stdout(), exit = child_.exit_watch(), stop, q = events_, port]() mutable {
        set_current_thread_name("engine-out-" + std::to_string(port));
        run_in_failure_boundary("engine stdout reader", [&] { read_events(fd.get(), stop, *q, exit.get()); });
        // Closes the queue even if read_events was left by an exception before its own close;
        // otherwise a waiter would learn nothing until its deadline.
        q->close();
      });
  // Captures no `this`: the thread owns its descriptor and shares the tail. The stop descriptor is
  // passed as a bare number and stays open long enough because the destructor joins the thread
  // before the members go.
  stderr_reader_ = std::thread([fd = child_.take_stderr(), stop, t = tail_, log_lines, port]() mutable {
    set_current_thread_name("engine-err-" + std::to_string(port));
    run_in_failure_boundary("engine stderr reader", [&] { read_stderr(fd.get(), stop, *t, log_lines); });
  });
}

Sidecar::~Sidecar() {
  {
    // The lock lets a write in progress finish before its descriptor is closed.
    std::lock_guard lock(stdin_mu_);
    stdin_.reset();
  }
  // Off the list before the group id can be freed by the reap below.
  unregister_engine_group(child_.pid());
  // Killed first, so that the reap is not left waiting for an engine that goes on running.
  child_.kill_group();
  child_.reap();
  // A process that left the group may still hold the pipes open: the stop descriptor ends the readers anyway.
  if (stop_fd_.valid()) {
    // An eventfd takes an eight-byte integer. One write serves both readers, as they were given
    // the same descriptor.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_.get(), &one, sizeof one);
  }
  // Destroying a std::thread that is still joinable ends the whole program, so both are joined
  // before the members are destroyed.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  events_->detach_receiver();
}

std::expected<void, childproc::WriteError> Sidecar::write_line(std::string_view line, Clock& clock,
                                                               SteadyTime deadline) {
  // Held for the whole write, so lines from two threads cannot mix.
  std::lock_guard lock(stdin_mu_);
  // A closed stdin is reported with the error a broken pipe would give, so callers can treat both
  // alike.
  if (!stdin_.valid())
    return std::unexpected(
        childproc::WriteError{childproc::WriteFailure::Failed, EPIPE, std::system_category().message(EPIPE)});
  return childproc::write_all_until(stdin_.get(), line, clock, deadline);
}

// An inherited PYTHONPATH or PYTHONHOME would change where the engine's Python looks for modules,
// so both are removed.
std::vector<childproc::EnvEdit> engine_env_edits(const EngineLocations& locations,
                                                 const std::string& engine_dir, const fs::path& profile_dir,
                                                 std::uint16_t port) {
  using childproc::EnvEdit;
  std::vector<EnvEdit> edits = {
      EnvEdit::set("SORVIN_ENGINE_DIR", engine_dir),
      EnvEdit::set("TOLV_PROFILE_DIR", path_text(profile_dir)),
      EnvEdit::set("TOLV_CDP_PORT", std::to_string(port)),
      EnvEdit::set("TOLV_FAILURES_PATH", path_text(locations.data_dir / "failures.jsonl")),
      EnvEdit::set("PYTHONUNBUFFERED", "1"),
      EnvEdit::unset("PYTHONPATH"),
      EnvEdit::unset("PYTHONHOME"),
      EnvEdit::unset("PYTHONSTARTUP"),
      EnvEdit::set("PYTHONNOUSERSITE", "1"),
      EnvEdit::set("PYTHONDONTWRITEBYTECODE", "1"),
      EnvEdit::set("PYTHONPYCACHEPREFIX", path_text(locations.data_dir / "pycache")),
      // Always set: the installer and the presence test use this same folder.
      EnvEdit::set("PLAYWRIGHT_BROWSERS_PATH", path_text(locations.playwright_browsers_path())),
  };
  // Without such a folder no edit is made for this variable.
  if (auto chrome = locations.chrome_user_data_dir()) {
    edits.push_back(EnvEdit::set("SORVIN_CHROME_PROFILE_DIR", path_text(*chrome)));
  }
  return edits;
}

// Once the Sidecar exists, each early return destroys it, and its destructor kills the engine and
// joins the readers.
std::expected<std::unique_ptr<Sidecar>, SidecarStartError> spawn_sidecar(const EngineLaunch& launch,
                                                                         const EngineLocations& locations,
                                                                         unsigned index, Clock& clock,
                                                                         const Timings& timings) {
  // Written as a subtraction so that a huge index cannot wrap round. With a first port of 9000 the
  // last slot allowed would be 56535, which gives port 65535.
  if (index > 0xFFFFu - kFirstCdpPort) {
    return std::unexpected(
        SidecarStartError{"sidecar slot " + std::to_string(index) + " is out of range", {}});
  }
  const auto port = static_cast<std::uint16_t>(kFirstCdpPort + index);
  if (auto refused = locations.browsers_folder_refusal()) {
    return std::unexpected(SidecarStartError{refused->log_text, {}});
  }
  fs::path profile = locations.browser_profile_dir(index);
  (void)locations.make_browser_profile_dir(index);  // the engine reports a profile it cannot use

  childproc::SpawnSpec spec;
  spec.program = launch.python;
  // With -u Python does not hold back output written to a pipe, so `ready` is not stuck in a
  // buffer.
  spec.args = {"-u", launch.adapter};
  spec.base_env = locations.env;
  spec.env_edits = engine_env_edits(locations, launch.engine_dir, profile, port);
  spec.in = spec.out = spec.err = childproc::Stdio::Pipe;
  auto child = childproc::spawn_child(spec);
  if (!child) {
    return std::unexpected(
        SidecarStartError{"could not start the engine sidecar with " + launch.python, child.error().message});
  }
  const bool log_lines = locations.var("SORVIN_ENGINE_LOG") == "1";
  std::unique_ptr<Sidecar> sidecar(new Sidecar(std::move(*child), profile, port, log_lines));
  if (!sidecar->stdin_.valid()) return std::unexpected(SidecarStartError{"sidecar has no stdin", {}});
  // A constructor has no result to return, so the descriptor it made is checked here.
  if (!sidecar->stop_fd_.valid()) {
    return std::unexpected(SidecarStartError{"could not start the engine sidecar with " + launch.python,
                                             std::system_category().message(errno)});
  }

  // Fixed once before the loop, so other events that arrive first do not extend the wait.
  const SteadyTime deadline = clock.steady_now() + timings.engine_ready_wait;
  for (;;) {
    NextEvent next = sidecar->events().pop_until(clock, deadline);
    if (next.kind == NextEvent::Kind::TimedOut) {
      return std::unexpected(SidecarStartError{"the engine sidecar did not come up in 60 s", {}});
    }
    if (next.kind == NextEvent::Kind::Closed) {
      return std::unexpected(SidecarStartError{"the engine sidecar exited during start-up", {}});
    }
    // Events that come before `ready` are taken off the queue and dropped.
    if (next.event.type == "ready") break;
  }
  log::info(kSidecarLogTarget, "sidecar slot {} up on port {}", index, port);
  return sidecar;
}

}  // namespace sorvin
