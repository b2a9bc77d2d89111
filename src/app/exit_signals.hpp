// Termination signals (SIGTERM, SIGINT) as exit requests: the signal handler only writes the signal's number
// into a pipe; a watcher thread reads it and calls `on_signal`, which asks the shell to exit so the ordinary
// shutdown runs. No work happens inside the handler.
#pragma once

#include <functional>
#include <memory>

namespace sorvin {

class ExitSignalWatcher {
 public:
  // Installs the handlers and starts the watcher thread ("exit-signals"); `on_signal` runs on that thread,
  // once per signal received. Only one watcher may exist at a time.
  static std::unique_ptr<ExitSignalWatcher> start(std::function<void(int signal_number)> on_signal);

  // Puts the previous handlers back and stops the thread (tests; the program never ends it).
  ~ExitSignalWatcher();
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

  struct Impl;

 private:
  explicit ExitSignalWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvin
