// A desktop's tray host for the cost measurements (scripts/idle-cost.sh): the worker registers its tray item
// with it as on a desktop, rather than finding no tray. Says "tray host ready" once its name is on the
// session bus, then runs until SIGTERM or SIGINT.
#include "real_window/tray_host.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

int main() {
  // Blocked before the host's thread starts, so that it inherits the mask and the signal waits for sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  sorvin::test::TrayHost host;
  if (!host.ready(std::chrono::seconds(30))) {
    std::fputs("the tray host could not take its name on the session bus\n", stderr);
    return 1;
  }
  std::puts("tray host ready");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
