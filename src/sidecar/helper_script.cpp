#include "sidecar/helper_script.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sorvin {
namespace {

// A blocked poll re-reads the clock at least this often, so an injected clock moved by a test is noticed.
constexpr auto kPollSlice = std::chrono::milliseconds{100};

struct Stream {
  childproc::UniqueFd fd;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
};

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is there now; closes the stream at its end or on an error. True when a byte arrived.
bool drain(Stream& s, const HelperScriptRun& run, bool is_stdout) {
  bool got = false;
  char buf[kHelperReadChunk];
  while (s.fd.valid()) {
    ssize_t n = read(s.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      s.fd.reset();
      break;
    }
    got = true;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (is_stdout && run.on_stdout) run.on_stdout(chunk);
    std::size_t room = run.max_output_bytes - std::min(run.max_output_bytes, s.sink->size());
    if (chunk.size() > room) *s.truncated = true;
    s.sink->append(chunk.substr(0, std::min(room, chunk.size())));
  }
  return got;
}

}  // namespace

HelperScriptOutcome run_helper_script(HelperScriptRun run, Clock& clock) {
  HelperScriptOutcome outcome;
  run.command.in = childproc::Stdio::Null;
  run.command.out = childproc::Stdio::Pipe;
  run.command.err = run.capture_stderr ? childproc::Stdio::Pipe : childproc::Stdio::Null;
  auto child = childproc::spawn_child(run.command);
  if (!child) {
    outcome.status = HelperScriptOutcome::Status::StartFailed;
    outcome.start_error = child.error().message;
    return outcome;
  }

  const SteadyTime started = clock.steady_now();
  std::optional<SteadyTime> hard_stop;
  if (run.deadline) hard_stop = started + *run.deadline;
  SteadyTime last_byte = started;
  auto limit = [&]() -> std::optional<SteadyTime> {
    std::optional<SteadyTime> at = hard_stop;
    if (run.silence_limit) {
      SteadyTime quiet = last_byte + *run.silence_limit;
      at = at ? std::min(*at, quiet) : quiet;
    }
    return at;
  };

  Stream streams[2] = {{child->take_stdout(), &outcome.out, &outcome.out_truncated},
                       {child->take_stderr(), &outcome.err, &outcome.err_truncated}};
  for (auto& s : streams) {
    if (s.fd.valid()) set_nonblocking(s.fd.get());
  }

  bool timed_out = false;
  for (;;) {
    bool any_open = streams[0].fd.valid() || streams[1].fd.valid();
    // Once the helper itself has ended, what it left in the pipes is read and something it started that still
    // holds them open is not waited for.
    bool exited = child->try_wait().has_value();
    if (!any_open || exited) {
      for (int i = 0; i < 2; ++i) drain(streams[i], run, i == 0);
      if (exited || !any_open) break;
    }
    auto until = limit();
    auto now = clock.steady_now();
    if (until && now >= *until) {
      timed_out = true;
      break;
    }
    auto slice = until ? std::min<std::chrono::nanoseconds>(*until - now, kPollSlice) : kPollSlice;
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd.valid()) continue;
      fds[count] = {streams[i].fd.get(), POLLIN, 0};
      which[count++] = i;
    }
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    int ready = poll(fds, count, std::max(ms, 0));
    if (ready <= 0) continue;
    // Stamped when the bytes arrived, before they are handed on: a clock moved while `on_stdout` runs does
    // not postpone the limit.
    const SteadyTime arrived = clock.steady_now();
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      if (drain(streams[which[k]], run, which[k] == 0)) last_byte = arrived;
    }
  }

  if (!timed_out) {
    // Both streams ended: the helper is about to exit, or has.
    auto until = limit();
    auto status =
        until ? child->wait_until(clock, *until) : std::optional<childproc::ExitStatus>(child->reap());
    if (!status)
      timed_out = true;
    else if (!status->signaled)
      outcome.exit_code = status->code;
  }
  // Ends the helper's whole group (a timed-out helper, or whatever a finished one left behind) and reaps it.
  child->kill_group();
  child->reap();

  if (timed_out) {
    outcome.status = HelperScriptOutcome::Status::TimedOut;
    outcome.exit_code.reset();
  } else if (outcome.exit_code != 0) {
    outcome.status = HelperScriptOutcome::Status::Failed;
  } else if (run.expected_output) {
    std::error_code ec;
    outcome.status = std::filesystem::is_regular_file(*run.expected_output, ec)
                         ? HelperScriptOutcome::Status::Succeeded
                         : HelperScriptOutcome::Status::OutputMissing;
  } else {
    outcome.status = HelperScriptOutcome::Status::Succeeded;
  }
  return outcome;
}

}  // namespace sorvin
