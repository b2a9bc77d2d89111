#include "app/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "common/threads.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT};
// Written by the destructor to end the watcher; no signal has number 0.
constexpr unsigned char kStopByte = 0;

// The pipe's write end the handler writes to; -1 while no watcher exists.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_exit_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // Non-blocking: with the pipe full, earlier signals are still unread and this one adds nothing.
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct ExitSignalWatcher::Impl {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous[std::size(kWatchedSignals)] = {};
  std::thread thread;

  ~Impl() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
};

std::unique_ptr<ExitSignalWatcher> ExitSignalWatcher::start(std::function<void(int)> on_signal) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    log::error(kLogRoot, "termination signals will end the worker without its shutdown: {}",
               std::strerror(errno));
    return nullptr;
  }
  impl->read_fd = fds[0];
  impl->write_fd = fds[1];
  fcntl(impl->write_fd, F_SETFL, fcntl(impl->write_fd, F_GETFL) | O_NONBLOCK);

  int expected = -1;
  if (!g_signal_pipe.compare_exchange_strong(expected, impl->write_fd)) return nullptr;

  try {
    impl->thread = std::thread([fd = impl->read_fd, on_signal = std::move(on_signal)] {
      set_current_thread_name("exit-signals");
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStopByte) return;
        run_in_failure_boundary("exit-signals", [&] { on_signal(byte); });
      }
    });
  } catch (const std::system_error& e) {
    g_signal_pipe.store(-1);
    log::error(kLogRoot, "termination signals will end the worker without its shutdown: {}", e.what());
    return nullptr;
  }

  for (std::size_t i = 0; i < std::size(kWatchedSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = &on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kWatchedSignals[i], &sa, &impl->previous[i]);
  }
  return std::unique_ptr<ExitSignalWatcher>(new ExitSignalWatcher(std::move(impl)));
}

ExitSignalWatcher::ExitSignalWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExitSignalWatcher::~ExitSignalWatcher() {
  for (std::size_t i = 0; i < std::size(kWatchedSignals); ++i) {
    sigaction(kWatchedSignals[i], &impl_->previous[i], nullptr);
  }
  g_signal_pipe.store(-1);
  const unsigned char stop = kStopByte;
  // Blocking is not wanted here either; a full pipe still wakes the reader, which then reads up to the stop.
  while (write(impl_->write_fd, &stop, 1) < 0 && errno == EAGAIN) {
    std::this_thread::yield();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace sorvin
