// One running engine: the interpreter running the adapter script in its own process group, with its
// standard output read into an event queue and its standard error kept as a tail of the last 50 lines, both
// by reader threads of its own. Dropping a Sidecar ends the engine and everything it started in its group.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "childproc/child_process.hpp"
#include "common/clock.hpp"
#include "common/timings.hpp"
#include "sidecar/engine_paths.hpp"
#include "sidecar/protocol.hpp"

namespace sorvin {

// Longest standard-error line kept; the rest of a longer line is dropped (the tail ends up in crash
// markers).
inline constexpr std::size_t kMaxStderrLineBytes = 16u * 1024;
inline constexpr std::uint16_t kFirstCdpPort = 9433;

// The last lines an engine wrote to standard error, oldest first.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 50;
  void append(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

std::vector<std::string> stderr_tail(const StderrTail& tail);

// The paths an engine pool starts its engines with.
struct EngineLaunch {
  std::string python;
  std::string adapter;
  std::string engine_dir;
};

struct SidecarStartError {
  std::string message;
  std::string cause;  // the system's text, when the process could not be started
};

class Sidecar final : public EngineChannel {
 public:
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  ~Sidecar() override;

  std::expected<void, childproc::WriteError> write_line(std::string_view line, Clock& clock,
                                                        SteadyTime deadline) override;
  EventQueue& events() override { return *events_; }

  std::vector<std::string> stderr_tail() const { return tail_->lines(); }
  // The exit status once the engine has ended (it stays unreaped until the Sidecar is dropped).
  std::optional<childproc::ExitStatus> try_wait() { return child_.try_wait(); }
  std::optional<childproc::ExitStatus> wait_until(Clock& clock, SteadyTime deadline) {
    return child_.wait_until(clock, deadline);
  }
  // The engine's output has ended (it exited, or closed it): it can answer nothing more.
  bool output_closed() { return events_->closed(); }
  // Ends the engine's whole process group now.
  void kill() { child_.kill_group(); }
  pid_t pid() const { return child_.pid(); }

  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  std::uint16_t port() const { return port_; }

 private:
  friend std::expected<std::unique_ptr<Sidecar>, SidecarStartError> spawn_sidecar(const EngineLaunch&,
                                                                                  const EngineLocations&,
                                                                                  unsigned, Clock&,
                                                                                  const Timings&);
  Sidecar(childproc::ChildProcess child, std::filesystem::path profile_dir, std::uint16_t port,
          bool log_lines);

  childproc::ChildProcess child_;
  std::mutex stdin_mu_;
  childproc::UniqueFd stdin_;
  childproc::UniqueFd stop_fd_;  // an eventfd that ends both readers
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<StderrTail> tail_;
  std::filesystem::path profile_dir_;
  std::uint16_t port_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// The engine's environment changes, in order, on top of the worker's.
std::vector<childproc::EnvEdit> engine_env_edits(const EngineLocations& locations,
                                                 const std::string& engine_dir,
                                                 const std::filesystem::path& profile_dir,
                                                 std::uint16_t port);

// Starts the engine of slot `index` ("<python> -u <adapter>") and waits for its "ready" event. On failure no
// process of the attempt is left running.
std::expected<std::unique_ptr<Sidecar>, SidecarStartError> spawn_sidecar(const EngineLaunch& launch,
                                                                         const EngineLocations& locations,
                                                                         unsigned index, Clock& clock,
                                                                         const Timings& timings);

// The reader bodies: each returns when its stream ends or `stop_fd` becomes readable; the event reader also
// once the engine has ended (`exit_fd` readable) and what it wrote before has been read.
void read_events(int fd, int stop_fd, EventQueue& queue, int exit_fd = -1);
void read_stderr(int fd, int stop_fd, StderrTail& tail, bool log_lines);

}  // namespace sorvin
